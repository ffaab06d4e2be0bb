; Partition boot record for boot tests, usable as a PBR boot-code file.
;
; Bytes 0-2 jump over the BPB area, bytes 3-61 are zero (a restore fills them
; with its BPB), the code starts at 62 and 510-511 hold the signature. When
; run it reports on the debug console (port E9h) what it was handed and what
; was loaded, as one line:
;
;   PLXCE-PBR OK DL=80 HID=00000020 M=00 DS=0000 SI=07BE ENT=<32 hex digits>
;
; DL is the drive number from the MBR, HID the BPB hidden-sectors field of
; this sector (as loaded at 0000:7C00), M the marker byte at offset 509 (a
; test patches it to tell copies of this sector apart), DS:SI the pointer
; the MBR passed, ENT the 16 bytes found there. It then ends the QEMU run
; through the isa-debug-exit port at F4h (exit status (10h << 1) | 1 = 33).

        bits    16
        cpu     386
        org     0x7C00

DEBUGCON_PORT   equ     0xE9
EXIT_PORT       equ     0xF4
EXIT_VALUE      equ     0x10
BPB_HIDDEN_OFS  equ     28
BPB_END         equ     62
MARKER_OFS      equ     509
SIG_OFS         equ     510
ENTRY_SIZE      equ     16

start:
        jmp     short code
        nop
        times   BPB_END - ($ - $$) db 0

code:
        ; Whatever segment the caller jumped with, run at 0000:7C00.
        jmp     0:.normalized
.normalized:
        mov     [cs:saved_ds], ds
        mov     [cs:saved_si], si
        mov     [cs:saved_dl], dl
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, start
        sti
        cld

        mov     si, msg_head
        call    put_string
        mov     al, [saved_dl]
        call    put_hex8

        mov     si, msg_hidden
        call    put_string
        mov     eax, [start + BPB_HIDDEN_OFS]
        call    put_hex32

        mov     si, msg_marker
        call    put_string
        mov     al, [start + MARKER_OFS]
        call    put_hex8

        mov     si, msg_ds
        call    put_string
        mov     ax, [saved_ds]
        call    put_hex16

        mov     si, msg_si
        call    put_string
        mov     ax, [saved_si]
        call    put_hex16

        ; The 16 bytes at the caller's DS:SI.
        mov     si, msg_entry
        call    put_string
        mov     es, [saved_ds]
        mov     bx, [saved_si]
        mov     cx, ENTRY_SIZE
.entry:
        mov     al, [es:bx]
        call    put_hex8
        inc     bx
        loop    .entry

        mov     al, 10
        out     DEBUGCON_PORT, al

        mov     al, EXIT_VALUE
        out     EXIT_PORT, al
.halt:                                  ; no exit device: stop here
        hlt
        jmp     .halt

; Writes the zero-terminated text at DS:SI to the debug console.
put_string:
        lodsb
        test    al, al
        jz      .done
        out     DEBUGCON_PORT, al
        jmp     put_string
.done:
        ret

; Write EAX, AX or AL as 8, 4 or 2 upper-case hex digits.
put_hex32:
        push    eax
        shr     eax, 16
        call    put_hex16
        pop     eax
put_hex16:
        push    ax
        mov     al, ah
        call    put_hex8
        pop     ax
put_hex8:
        push    ax
        shr     al, 4
        call    put_nibble
        pop     ax
put_nibble:
        and     al, 0x0F
        add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 'A' - '9' - 1
.out:
        out     DEBUGCON_PORT, al
        ret

msg_head:       db      "PLXCE-PBR OK DL=", 0
msg_hidden:     db      " HID=", 0
msg_marker:     db      " M=", 0
msg_ds:         db      " DS=", 0
msg_si:         db      " SI=", 0
msg_entry:      db      " ENT=", 0

saved_ds:       dw      0
saved_si:       dw      0
saved_dl:       db      0

%if $ - $$ > MARKER_OFS
%error "test boot sector code is too large"
%endif
        times   MARKER_OFS - ($ - $$) db 0
marker:
        db      0
        dw      0xAA55
