; Master boot record of the compact image layout and of every restored disk.
;
; The BIOS loads this sector to 0000:7C00 and jumps to it with the boot drive
; in DL. The code copies itself to 0000:0600 to free 7C00 for the partition
; boot record, picks the one active entry of the partition table, reads that
; partition's first sector with the INT 13h extensions and jumps to it with
; DL = boot drive and DS:SI = the active entry (in the moved copy).
;
; FAT32 partitions (types 0Bh and 0Ch) keep a backup boot sector six sectors
; into the partition; it is tried when the first one cannot be read or is not
; signed.
;
; Layout of the 512 bytes: 0-439 code and messages, 440-445 zero (no disk
; signature), 446-509 the partition table (one FAT16 LBA partition at sector
; 32 of a 977 x 4 x 32 disk), 510-511 the boot signature.
;
; Needs a 386 (32-bit registers for the sector number).

        bits    16
        cpu     386
        org     0x0600

RELOC_ADDR      equ     0x0600          ; where the code runs after the move
LOAD_ADDR       equ     0x7C00          ; where the BIOS put us, and where the boot record goes
SECTOR_SIZE     equ     512
SECTOR_WORDS    equ     SECTOR_SIZE / 2

CODE_LIMIT      equ     440             ; boot code and messages end here
PART_TABLE_OFS  equ     446             ; first partition entry
PART_ENTRY_SIZE equ     16
PART_COUNT      equ     4
SIG_OFS         equ     510
BOOT_SIGNATURE  equ     0xAA55

; Fields of one partition entry.
PE_BOOT_FLAG    equ     0
PE_TYPE         equ     4
PE_START_LBA    equ     8

BOOT_ACTIVE     equ     0x80
TYPE_FAT32_CHS  equ     0x0B
TYPE_FAT32_LBA  equ     0x0C
FAT32_BACKUP    equ     6               ; backup boot sector, in sectors from the partition start

READ_TRIES      equ     5

; INT 13h extensions: installation check, and the disk address packet of
; the extended read.
EXT_CHECK_MAGIC equ     0x55AA
EXT_CHECK_REPLY equ     0xAA55
EXT_HAS_DAP     equ     0x01            ; CX bit 0: functions 42h-44h and 47h-48h present

; ---------------------------------------------------------------------------
; Entry at 0000:7C00 (the assembly addresses are those after the move).

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD_ADDR           ; stack grows down below the loaded sector
        mov     ds, ax
        mov     es, ax
        sti
        cld

        ; Copy the whole sector, partition table included, to 0000:0600 and
        ; continue there; CS becomes 0 whatever segment the BIOS used.
        mov     si, LOAD_ADDR
        mov     di, RELOC_ADDR
        mov     cx, SECTOR_WORDS
        rep     movsw
        jmp     0:relocated

relocated:
        mov     [boot_drive], dl

        ; Find the active entry. Boot flags other than 0 and 80h, or more
        ; than one active entry, make the table invalid.
        mov     si, partition_table
        xor     bp, bp                  ; BP = active entry, 0 while none
        mov     cx, PART_COUNT
.scan:
        mov     al, [si + PE_BOOT_FLAG]
        test    al, al
        jz      .next
        cmp     al, BOOT_ACTIVE
        jne     invalid_table
        test    bp, bp
        jnz     invalid_table
        mov     bp, si
.next:
        add     si, PART_ENTRY_SIZE
        loop    .scan

        test    bp, bp
        jnz     have_active
        int     0x18                    ; nothing to boot here: let the BIOS try elsewhere
        jmp     halt

invalid_table:
        mov     si, msg_invalid_table
        jmp     fail

have_active:
        ; The boot record is read by LBA, so the extensions are required.
        mov     ah, 0x41
        mov     bx, EXT_CHECK_MAGIC
        mov     dl, [boot_drive]
        int     0x13
        jc      load_error
        cmp     bx, EXT_CHECK_REPLY
        jne     load_error
        test    cl, EXT_HAS_DAP
        jz      load_error

        mov     eax, [bp + PE_START_LBA]
        call    load_boot_record
        test    si, si
        jz      boot

        ; FAT32 keeps a copy of its boot sector further into the partition.
        mov     al, [bp + PE_TYPE]
        cmp     al, TYPE_FAT32_CHS
        je      .backup
        cmp     al, TYPE_FAT32_LBA
        jne     fail
.backup:
        mov     eax, [bp + PE_START_LBA]
        add     eax, FAT32_BACKUP
        call    load_boot_record
        test    si, si
        jnz     fail

boot:
        mov     si, bp                  ; DS:SI (and DS:BP) = the active entry
        mov     dl, [boot_drive]
        jmp     0:LOAD_ADDR

load_error:
        mov     si, msg_load_error
        ; falls through

; Prints the zero-terminated message at DS:SI with the BIOS teletype and
; stops; interrupts stay on so that the keyboard can still reset the unit.
fail:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E
        mov     bx, 0x0007              ; page 0, light grey
        int     0x10
        jmp     fail
halt:
        sti
        hlt
        jmp     halt

; Reads sector EAX of the boot drive to 0000:7C00 and checks its signature.
; Returns SI = 0 when a signed sector is in place, otherwise SI = the message
; that describes the failure. Clobbers AX, DX, DI.
load_boot_record:
        call    read_sector
        mov     si, msg_load_error
        jc      .done
        mov     si, msg_missing_os
        cmp     word [LOAD_ADDR + SIG_OFS], BOOT_SIGNATURE
        jne     .done
        xor     si, si
.done:
        ret

; Reads sector EAX of the boot drive to 0000:7C00 with the extended read,
; resetting the disk between tries. Returns CF set when every try failed.
; Clobbers AX, DX, DI, SI.
read_sector:
        mov     [dap_lba], eax
        mov     di, READ_TRIES
.try:
        mov     word [dap_count], 1     ; the BIOS overwrites it with the count done
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [boot_drive]
        int     0x13
        jnc     .done
        xor     ah, ah                  ; reset the disk system before the next try
        mov     dl, [boot_drive]
        int     0x13
        dec     di
        jnz     .try
        stc
.done:
        ret

; Disk address packet of the extended read: one sector to 0000:7C00.
dap:
        db      0x10                    ; packet size
        db      0
dap_count:
        dw      1                       ; sectors
        dw      LOAD_ADDR, 0            ; buffer offset, segment
dap_lba:
        dd      0, 0                    ; 64-bit sector number

boot_drive:
        db      0

msg_invalid_table:
        db      "Invalid partition table", 0
msg_load_error:
        db      "Error loading operating system", 0
msg_missing_os:
        db      "Missing operating system", 0

code_end:
%if code_end - start > CODE_LIMIT
%error "MBR boot code is larger than 440 bytes"
%endif
        times   CODE_LIMIT - (code_end - start) db 0

        ; 440-445: no disk signature, reserved word zero.
        times   PART_TABLE_OFS - CODE_LIMIT db 0

partition_table:
        ; Entry 1: active, CHS 0/1/1 to 976/3/32, type 0Eh (FAT16, LBA),
        ; start LBA 32, 125024 sectors.
        db      BOOT_ACTIVE, 0x01, 0x01, 0x00
        db      0x0E, 0x03, 0xE0, 0xD0
        dd      32
        dd      125024
        ; Entries 2 to 4: unused.
        times   (PART_COUNT - 1) * PART_ENTRY_SIZE db 0

        dw      BOOT_SIGNATURE
