; Flash write program for the DISPLAY and CONTROL CPUs (H8S, advanced mode).
;
; The boot ROM loads this program to 0xFFE080 and jumps to its first byte.
; It then serves the block transfer: it receives 32 bytes, answers with the
; byte that brings their sum to 0 modulo 256, programs the 32 bytes into the
; flash unit whose address the variable BlockAddr holds, adds 32 to it and
; waits for the next block. It has no end of its own: a block of 0xFF bytes
; may be data, so the program runs until the watchdog, fed with every
; received byte, resets the CPU about 1.7 s after the last block, and the
; CPU starts its new firmware.
;
; Two builds from this one source (see regenerate.sh):
;   HIGHRATE defined: sets the bit-rate register; the tool puts the value for
;                     the selected rate into the byte at offset 43.
;   HIGHRATE absent:  keeps the bit rate the boot ROM adjusted to.
; Everything behind the bit-rate pair is position dependent only through
; absolute jump and call targets and work-area addresses, which the linker
; fills in; I/O registers behind the pair are reached through ER3/ER5 or the
; short absolute forms, never through 32-bit absolute operands. So the
; low-rate image is the high-rate one without the pair's 8 bytes, with each
; of those absolute operands 8 lower, and its work areas lie 8 bytes lower.
;
; Registers, once set up:
;   ER7  stack (0xFFF000, below the end of on-chip RAM)
;   ER3  0xFFFFA8, the watchdog's word-write register
;   ER5  0xFFFF8C, the serial status register
;   R6   failure flags (FAIL_*); 0 while every unit has been written
;   ER4  receive pointer and R2L bytes still to come, in the block loop
; ER0, ER1, ER2 and ER4 are scratch in the subroutines.
;
; The amplifier's registers and the flash controller's rules are described
; in amplifier/write-program.md.

        .h8300s
        .section .text
        .global Start

; Serial channel. SSR is reached through ER5, TDR and RDR with displacements
; from it.
MSTPCRL  = 0xFFFF87     ; module stop register, bit 6 stops the serial channel
SMR      = 0xFFFF88     ; mode: 0 = 8 data bits, no parity, 1 stop bit, clock/1
BRR      = 0xFFFF89     ; bit rate: 19660800 / (32 * (BRR + 1)) bps;
                        ; 15: 38400, 10: 55855 (the setting for 57600)
SCR      = 0xFFFF8A     ; control: bit 5 TE, bit 4 RE
TDR      = -1           ; transmit data (0xFFFF8B), relative to SSR
SSR      = 0xFFFF8C     ; status, see the SSR_ bits
RDR      = 1            ; receive data (0xFFFF8D), relative to SSR
SSR_TDRE = 7            ; TDR may take the next byte
SSR_RDRF = 6            ; RDR holds a received byte
SSR_FER  = 4            ; framing error
SSR_ERRORS = 0x38       ; ORER, FER, PER: overrun, framing, parity error
SCR_RE_TE  = 0x30

; Watchdog: word writes to 0xFFFFA8. 0x5Axx writes the counter, 0xA5xx the
; control register. 0x6F: watchdog mode (reset on overflow), timer on,
; clock/131072, so 256 counts last about 1.707 s at 19.6608 MHz.
WDT          = 0xFFFFA8
WDT_CLEAR    = 0x5A00
WDT_START    = 0xA56F
WDT_OVERFLOW = 0x5AFF   ; counter := 255, the last count before the reset

; Flash controller (8-bit absolute forms, 0xFFFFA0 to 0xFFFFA5).
FLCR     = 0xA0         ; control
FLSR     = 0xA1         ; status
FLPWR    = 0xA2         ; pulse width in units of 10 us
FLKEY    = 0xA3         ; key: 0xA5 allows SWE, anything else locks
FLSZ     = 0xFFA4       ; flash size in KB, word, read only (16-bit absolute)
FLCR_SWE = 0            ; software write enable: flash writes go to the latch
FLCR_P   = 1            ; program the latched unit (cleared when the pulse ends)
FLCR_PV  = 2            ; program-verify reads
FLSR_FWE = 5            ; the flash write enable input is high
FLSR_ERR = 6            ; the last pulse request was refused
FLSR_BUSY = 7           ; a pulse is running
FLKEY_OPEN = 0xA5

UNIT         = 32       ; bytes per block and per flash unit
MAX_PULSES   = 32       ; programming pulses per unit before giving up
SHORT_PULSES = 6        ; the first pulses are short ones
PULSE_SHORT  = 3        ; 30 us
PULSE_LONG   = 20       ; 200 us
PULSE_ADD    = 1        ; 10 us, the additional pulse after short ones
T_SWE_US     = 1        ; SWE set-up time before the latch takes writes
T_PV_US      = 4        ; PV set-up time before verify reads are valid
T_READ_US    = 2        ; PV release time before normal reads are valid
T_CSWE_US    = 10       ; SWE release time before normal reads are valid
DELAY_1US    = 6        ; inner passes of Delay per microsecond (3 states each)
BUSY_POLLS   = 65536    ; polls of BUSY before the controller counts as stuck

; Failure flags in R6. The first failure stops all further programming and
; makes every later reply wrong, so the tool stops at the next block.
FAIL_LINE     = 0x01    ; a byte arrived with an overrun, framing or parity error
FAIL_RANGE    = 0x02    ; the unit lies beyond the end of the flash
FAIL_NOTBLANK = 0x04    ; a bit that must stay 1 is already 0
FAIL_PULSES   = 0x08    ; still not programmed after MAX_PULSES pulses
FAIL_TIMEOUT  = 0x10    ; the controller stayed busy
FAIL_REFUSED  = 0x20    ; the controller refused a pulse
FAIL_READBACK = 0x40    ; the unit reads back differently after programming
FAIL_PROTECTED = 0x80   ; the flash write enable input is low

; ---------------------------------------------------------------------------
; Start-up. The bytes up to the bit-rate pair and the pair itself are fixed:
; the tool writes the bit-rate value into the image at offset 43.
Start:
        mov.l   #0xFFF000,er7
        mov.l   #WDT,er3
        mov.l   #SSR,er5
        bclr    #6,@MSTPCRL:32          ; serial channel out of module stop
        mov.l   #SCR,er6
        sub.b   r0l,r0l
        mov.b   r0l,@er6                ; transmitter and receiver off
        mov.b   r0l,@SMR:32             ; 8N1, clock/1
.ifdef HIGHRATE
        mov.b   #0x0F,r0l               ; bit-rate value (offset 43): 38400 bps
        mov.b   r0l,@BRR:32
.endif
        sub.l   er0,er0
        mov.l   er0,@BlockAddr:32       ; the first block goes to flash address 0
        mov.b   @er5,r0l
        and.b   #~SSR_ERRORS,r0l        ; clear the receive error flags
        mov.b   r0l,@er5
        mov.b   @er6,r0l
        or.b    #SCR_RE_TE,r0l          ; receiver and transmitter on
        mov.b   r0l,@er6
        mov.w   #WDT_CLEAR,r0           ; counter := 0
        mov.w   r0,@er3
        mov.w   #WDT_START,r0           ; watchdog mode, timer on, clock/131072
        mov.w   r0,@er3
        sub.w   r6,r6                   ; no failure yet
        jsr     @Prepare

; Block loop: 32 bytes into RxArea, the reply, the unit, the next address.
RxWait:
        btst    #SSR_RDRF,@er5
        bne     RxByte
        mov.b   @er5,r0l
        and.b   #SSR_ERRORS,r0l
        beq     RxWait
        jsr     @LineError              ; a byte was lost or damaged
        bra     RxWait
RxByte:
        mov.b   @(RDR,er5),r0l
        bclr    #SSR_RDRF,@er5
        jsr     @FeedWatchdog
        mov.b   r0l,@er4
        adds    #1,er4
        dec.b   r2l
        bne     RxWait
        jsr     @AnswerBlock
        jsr     @WriteBlock
        jsr     @NextAddress
        jsr     @BeginBlock
        bra     RxWait

; Interrupts masked (the program polls and has no vectors in RAM), a byte
; left over from the upload dropped, the flash controller in a known state
; (no latch, no pulse, locked), then the first block. Without the flash
; write enable input nothing can be programmed: fail at once, so that the
; reply to the very first block is already wrong.
Prepare:
        orc     #0xC0,ccr
        bclr    #SSR_RDRF,@er5
        jsr     @Lock
        jsr     @WaitReady
        btst    #FLSR_FWE,@FLSR:8
        bne     PrEnabled
        mov.w   #FAIL_PROTECTED,r1
        bsr     Fail:16
PrEnabled:
        jsr     @BeginBlock
        rts

; ER4 := RxArea, R2L := UNIT.
BeginBlock:
        mov.l   #RxArea,er4
        mov.b   #UNIT,r2l
        rts

; A receive error. A framing error with all-zero data is a line break: the
; tool is starting over with the boot-mode entry, so let the watchdog reset
; the CPU now (its counter set to the last count before overflow, about
; 6.7 ms, waited for asleep, as the watchdog runs on in sleep mode). Any
; other error: clear the flags so that reception goes on, and fail, as the
; block cannot be trusted (an overrun has even lost a byte).
LineError:
        mov.b   @er5,r0l
        btst    #SSR_FER,r0l
        beq     LeClear
        mov.b   @(RDR,er5),r0h
        bne     LeClear
        mov.w   #WDT_OVERFLOW,r1
        mov.w   r1,@er3
LeReset:
        sleep
        bra     LeReset
LeClear:
        and.b   #~SSR_ERRORS,r0l
        mov.b   r0l,@er5
        mov.w   #FAIL_LINE,r1
        jmp     @Fail

; Restart the watchdog's count; keeps R0.
FeedWatchdog:
        mov.w   #WDT_CLEAR,r1
        mov.w   r1,@er3
        rts

; Reply to the block in RxArea: the negated sum of its bytes, or, after a
; failure, that value inverted, which never brings the sum to 0.
AnswerBlock:
        mov.l   #RxArea,er4
        mov.b   #UNIT,r1l
        jsr     @Sum
        neg.b   r0l
        mov.w   r6,r6
        beq     AbSend
        not.b   r0l
AbSend:
        jsr     @SendByte
        rts

; R0L := sum modulo 256 of R1L bytes at ER4 (R1L at least 1).
Sum:
        sub.b   r0l,r0l
SmByte:
        mov.b   @er4+,r0h
        add.b   r0h,r0l
        dec.b   r1l
        bne     SmByte
        rts

; Transmit R0L: wait until TDR is free, fill it, clear TDRE to send.
SendByte:
        btst    #SSR_TDRE,@er5
        beq     SendByte
        mov.b   r0l,@(TDR,er5)
        bclr    #SSR_TDRE,@er5
        rts

; BlockAddr += UNIT: blocks are placed by counting. After a failure it keeps
; the address of the unit that failed.
NextAddress:
        mov.w   r6,r6
        bne     NaDone
        mov.l   @BlockAddr:32,er0
        add.l   #UNIT,er0
        mov.l   er0,@BlockAddr:32
NaDone:
        rts

; Program RxArea into the unit at BlockAddr, unless a failure came before.
WriteBlock:
        mov.w   r6,r6
        bne     WbDone
        jsr     @CheckAddress
        bne     WbDone
        jsr     @Unlock
        jsr     @ProgramUnit
        jsr     @Lock
        mov.w   r6,r6
        bne     WbDone
        jsr     @CompareUnit
WbDone:
        rts

; Z set when the unit at BlockAddr lies inside the flash (FLSZ KB).
CheckAddress:
        mov.w   @FLSZ:16,r1
        extu.l  er1
        shll.l  #2,er1
        shll.l  #2,er1
        shll.l  #2,er1
        shll.l  #2,er1
        shll.l  #2,er1                  ; KB to bytes
        mov.l   @BlockAddr:32,er0
        cmp.l   er1,er0
        blo     CaInside
        mov.w   #FAIL_RANGE,r1
        jmp     @Fail
CaInside:
        sub.b   r0l,r0l
        rts

; Open the controller's key and enable writes to the latch.
Unlock:
        mov.b   #FLKEY_OPEN,r0l
        mov.b   r0l,@FLKEY:8
        bset    #FLCR_SWE,@FLCR:8
        mov.b   #T_SWE_US,r0l
        jsr     @Delay
        rts

; SWE, P and PV off, key closed, and normal reads valid again. A running
; pulse still ends on its own. Keeps ER1.
Lock:
        sub.b   r0l,r0l
        mov.b   r0l,@FLCR:8
        mov.b   r0l,@FLKEY:8
        mov.b   #T_CSWE_US,r0l
        jsr     @Delay
        rts

; Verify and program until the unit holds RxArea: each round computes the
; bits still to be programmed into PgArea and gives one pulse with them.
; E0 counts the pulses. Failures go to R6.
ProgramUnit:
        sub.w   e0,e0
PuVerify:
        jsr     @VerifyUnit
        mov.b   r1l,r1l
        bne     PuNotBlank
        mov.b   r1h,r1h
        beq     PuAdditional
        cmp.w   #MAX_PULSES,e0
        bhs     PuTooMany
        inc.w   #1,e0
        jsr     @SetPulse
        mov.l   #PgArea,er2
        jsr     @LoadLatch
        jsr     @Pulse
        beq     PuVerify
        rts
; Cells that took only short pulses get one more 10 us pulse with the data
; itself, so that they hold their charge. A unit that needed no pulse (it
; already held the data, like 0xFF over erased cells) gets none.
PuAdditional:
        mov.w   e0,e0
        beq     PuDone
        cmp.w   #SHORT_PULSES,e0
        bhi     PuDone
        mov.b   #PULSE_ADD,r0l
        mov.b   r0l,@FLPWR:8
        mov.l   #RxArea,er2
        jsr     @LoadLatch
        jsr     @Pulse
PuDone:
        rts
PuNotBlank:
        mov.w   #FAIL_NOTBLANK,r1
        jmp     @Fail
PuTooMany:
        mov.w   #FAIL_PULSES,r1
        jmp     @Fail

; Compare the unit at BlockAddr, read in program-verify mode, with RxArea.
; Out: R1H = bits still to be programmed (0 in the data, 1 in the cell),
;      R1L = bits a pulse cannot give (1 in the data, 0 in the cell),
;      PgArea = the latch data for the next pulse (0 where to program).
; Keeps E0.
VerifyUnit:
        bset    #FLCR_PV,@FLCR:8
        mov.b   #T_PV_US,r0l
        jsr     @Delay
        mov.l   @BlockAddr:32,er4
        mov.l   #RxArea,er2
        mov.w   #UNIT,e1
        sub.w   r1,r1
VuByte:
        mov.b   #0xFF,r0h
        mov.b   r0h,@er4                ; sense the cell
        mov.b   @er4+,r0h               ; cell
        mov.b   @er2,r0l                ; data
        not.b   r0l
        and.b   r0h,r0l                 ; to program: ~data & cell
        or.b    r0l,r1h
        not.b   r0l                     ; latch: data | ~cell
        mov.b   r0l,@(UNIT,er2)         ; PgArea follows RxArea
        mov.b   @er2+,r0l
        not.b   r0h
        and.b   r0h,r0l                 ; lost: data & ~cell
        or.b    r0l,r1l
        dec.w   #1,e1
        bne     VuByte
        bclr    #FLCR_PV,@FLCR:8
        mov.b   #T_READ_US,r0l
        jsr     @Delay
        rts

; Read the unit back in normal read mode and compare it with RxArea.
CompareUnit:
        mov.l   @BlockAddr:32,er4
        mov.l   #RxArea,er2
        mov.b   #UNIT,r1l
CuByte:
        mov.b   @er4+,r0h
        mov.b   @er2+,r0l
        cmp.b   r0l,r0h
        bne     CuDiffers
        dec.b   r1l
        bne     CuByte
        rts
CuDiffers:
        mov.w   #FAIL_READBACK,r1
        jmp     @Fail

; FLPWR := the pulse width for pulse number E0 (from 1).
SetPulse:
        mov.b   #PULSE_SHORT,r0l
        cmp.w   #SHORT_PULSES,e0
        bls     SpSet
        mov.b   #PULSE_LONG,r0l
SpSet:
        mov.b   r0l,@FLPWR:8
        rts

; Copy the 32 bytes at ER2 into the unit at BlockAddr, that is the latch.
LoadLatch:
        mov.l   @BlockAddr:32,er4
        mov.b   #UNIT,r1l
LlByte:
        mov.b   @er2+,r0l
        mov.b   r0l,@er4
        adds    #1,er4
        dec.b   r1l
        bne     LlByte
        rts

; One programming pulse with the latch. Z set when it ran and was accepted.
Pulse:
        bset    #FLCR_P,@FLCR:8
        jsr     @WaitReady
        bne     PlDone
        btst    #FLSR_ERR,@FLSR:8
        beq     PlDone
        mov.w   #FAIL_REFUSED,r1
        jmp     @Fail
PlDone:
        rts

; Wait until BUSY is clear, at most BUSY_POLLS polls (tens of milliseconds,
; while the longest pulse is 2.55 ms). Z set when the controller is ready.
WaitReady:
        mov.l   #BUSY_POLLS,er1
WrPoll:
        btst    #FLSR_BUSY,@FLSR:8
        beq     WrDone
        dec.l   #1,er1
        bne     WrPoll
        mov.w   #FAIL_TIMEOUT,r1
        jmp     @Fail
WrDone:
        rts

; Busy-wait at least R0L microseconds (R0L at least 1); keeps ER1.
Delay:
        push.l  er1
DlMicro:
        mov.w   #DELAY_1US,e1
DlPass:
        dec.w   #1,e1
        bne     DlPass
        dec.b   r0l
        bne     DlMicro
        pop.l   er1
        rts

; Record the failure flags in R1 and lock the controller. Returns with Z
; clear, as R6 is not 0 any more.
Fail:
        or.w    r1,r6
        jsr     @Lock
        mov.w   r6,r6
        rts

; Work areas, directly behind the image (not part of it).
ImageEnd:
RxArea    = ImageEnd            ; the block as received
PgArea    = ImageEnd + UNIT     ; latch data for the next pulse
BlockAddr = ImageEnd + 2 * UNIT ; flash address of the next unit, 4 bytes
