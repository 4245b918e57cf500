#!/usr/bin/env bash
# The bash completion of ampflash and ampflash-sim, run by bash-completion's
# own functions as an interactive shell would: a table of command lines and
# what Tab offers. The serial devices are those of a fake machine.
#
#   completion_test.sh COMPLETION_DIR
set -uo pipefail
completions=$1
source /usr/share/bash-completion/bash_completion || exit 1
source "$completions/ampflash" || exit 1
source "$completions/ampflash-sim" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
cd "$work/files"
mkdir sub
touch A.BIN b.bin notes.txt

# A machine whose console is ttyS0 (active) and ttyS3 (console= on the
# kernel command line), with ttyS2 a slot without a UART and one USB adapter
# with its by-id link.
root=$work/machine
mkdir -p "$root/dev/serial/by-id" "$root/sys/class/tty/console" "$root/proc"
for n in 0 1 2 3; do
    touch "$root/dev/ttyS$n"
    mkdir -p "$root/sys/class/tty/ttyS$n"
    echo 4 >"$root/sys/class/tty/ttyS$n/type"
done
echo 0 >"$root/sys/class/tty/ttyS2/type"
touch "$root/dev/ttyUSB0"
ln -s ../../ttyUSB0 "$root/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345BC-if00-port0"
echo ttyS0 >"$root/sys/class/tty/console/active"
echo 'quiet console=tty0 console=ttyS3,115200n8 -- console=ttyS1' >"$root/proc/cmdline"
export AMPFLASH_TEST_DEVICE_ROOT=$root
by_id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345BC-if00-port0

# offers FUNCTION LINE: splits LINE into COMP_WORDS as bash does (blanks; ':' and '=' as words of
# their own), calls the completion function, prints the candidates sorted on
# one line.
offers() {
    local function=$1 line=$2 word='' c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
            ' ') [[ -n $word ]] && COMP_WORDS+=("$word"); word='' ;;
            ':' | '=') [[ -n $word ]] && COMP_WORDS+=("$word"); COMP_WORDS+=("$c"); word='' ;;
            *) word+=$c ;;
        esac
    done
    COMP_WORDS+=("$word")
    # An empty word after a ':' or '=' belongs to it, as bash counts.
    if [[ -z $word && ${#COMP_WORDS[@]} -ge 2 && ${COMP_WORDS[-2]} == [:=] ]]; then
        unset 'COMP_WORDS[-1]'
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    $function "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {  # check LINE EXPECTED
    local got function=_ampflash
    [[ $1 == ampflash-sim* ]] && function=_ampflash_sim
    got=$(offers $function "$1")
    if [[ $got != "$2" ]]; then
        printf 'FAIL: "%s"\n  offers:   %s\n  expected: %s\n' "$1" "$got" "$2"
        failures=$((failures + 1))
    fi
}

check 'ampflash ' '--help --version check help pack ports probe write'
check 'ampflash wr' 'write'
check 'ampflash write --p' '--port --ports-file'
check 'ampflash write --re' '--report --retry-failed'
check 'ampflash write U.BIN -' '--allow-console --help --json --no-wait --only --port --ports-file --quiet --rate --report --retry-failed --trace --verbose'
check 'ampflash write U.BIN --trace ' 'A.BIN b.bin notes.txt sub'
check 'ampflash probe ' '--allow-console --help --port --rate --trace'
check 'ampflash probe --port CO' 'COM1 COM2 COM3 COM4'
check 'ampflash probe --rate 1' '19200'
check 'ampflash write U.BIN --rate ' '19200 38400 57600 9600'
check 'ampflash write U.BIN --rate=3' '38400'
check 'ampflash write U.BIN --only ' 'control decoder display'
check 'ampflash write U.BIN --only display,c' 'display,control'
check 'ampflash write U.BIN --only control,display,' 'control,display,decoder'
check 'ampflash write U.BIN --port CO' 'COM1 COM2 COM3 COM4'
check 'ampflash write U.BIN --port r' 'rfc2217:// rfc2217s://'
check 'ampflash write U.BIN --port rfc2217s' 'rfc2217s://'
# Not the console (ttyS0, ttyS3), not a slot without a UART (ttyS2).
check 'ampflash write U.BIN --port /dev/tty' '/dev/ttyS1 /dev/ttyUSB0'
check 'ampflash write U.BIN --port /dev/s' "$by_id"
check 'ampflash probe --port /' "$by_id /dev/ttyS1 /dev/ttyUSB0"
check 'ampflash write ' 'A.BIN b.bin sub'
check 'ampflash check ' 'A.BIN b.bin sub'
check 'ampflash check U.BIN --j' '--json'
check 'ampflash pack --model ' 'MQDX318KPZ PX-K4200LM'
check 'ampflash pack --title ' ''
check 'ampflash pack --display ' 'A.BIN b.bin notes.txt sub'
check 'ampflash pack --model PX-K4200LM --d' '--decoder --display'
check 'ampflash ports -' '--assign --help --json --unassign'
check 'ampflash ports --assign ' 'COM1 COM2 COM3 COM4'
check 'ampflash ports --unassign CO' 'COM1 COM2 COM3 COM4'
check 'ampflash ports --assign COM2 /dev/tty' '/dev/ttyS1 /dev/ttyUSB0'
check 'ampflash ports --assign COM2 /dev/serial/' "$by_id"

check 'ampflash-sim ' '--dump --fault --help --listen --log --pty --seed --time --version'
check 'ampflash-sim --listen ' '127.0.0.1:0'
check 'ampflash-sim --time dec' 'decoder-erase= decoder-idle='
check 'ampflash-sim --fault f' 'fail: framing: fwe-low:'
# bash puts in what follows the word's last ':'.
check 'ampflash-sim --fault weak:' 'control display'
check 'ampflash-sim --fault slow:c' 'control='
check 'ampflash-sim --fault silent:display:' 'bitrate checksum decoder-erase echo erase final name size-echo'
check 'ampflash-sim --fault wrong:control:ch' 'checksum'
check 'ampflash-sim --pty --dump ' 'sub'
check 'ampflash-sim --log ' 'A.BIN b.bin notes.txt sub'


if [[ $failures -ne 0 ]]; then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion: all cases offer what they should"
