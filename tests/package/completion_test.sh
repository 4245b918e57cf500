#!/usr/bin/env bash
# The bash completion of ampflash, run by bash-completion's own functions as
# an interactive shell would: a table of command lines and what Tab offers.
#
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$1
source /usr/share/bash-completion/bash_completion || exit 1
source "$completion" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir sub
touch A.BIN b.bin notes.txt

# Splits LINE into COMP_WORDS as bash does (blanks; ':' and '=' as words of
# their own), calls the completion function, prints the candidates sorted on
# one line.
offers() {
    local line=$1 word='' c i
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
    _ampflash ampflash "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

devices=$(ls -d /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* 2>/dev/null | tr '\n' ' ')
failures=0
check() {  # check LINE EXPECTED
    local got
    got=$(offers "$1")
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
check 'ampflash write U.BIN --port /dev/tty' "$(printf '%s\n' $devices | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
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
check 'ampflash ports --assign COM2 /dev/tty' "$(printf '%s\n' $devices | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

if [[ $failures -ne 0 ]]; then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion: all cases offer what they should"
