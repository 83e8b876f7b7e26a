; A BBS's "last callers" screen, as a DOS program: reads C:\PB\BINLOG.PB from its start to its
; end PASSES times with no pause between passes, through DOS's own file services. Without HOLD
; the log is opened read-only for each pass and closed after it; with HOLD it is opened once
; and held, each pass seeking back to its start. The failures of opens and reads are left, as a
; 16-bit count, in C:\RESULT.DAT.
;   nasm -f bin -DPASSES=20000 [-DHOLD] -o READER.COM log_reader.asm
org 100h
%ifndef PASSES
%define PASSES 1000
%endif
start:
    mov word [count], 0
pass:
%ifdef HOLD
    cmp word [count], 0
    je open
    mov ax, 4200h
    mov bx, [handle]
    xor cx, cx
    xor dx, dx
    int 21h
    jc failed
    jmp read
%endif
open:
    mov ax, 3D00h
    mov dx, fname
    int 21h
    jnc opened
    inc word [fails]
    jmp done_pass
opened:
    mov [handle], ax
read:
    mov ah, 3Fh
    mov bx, [handle]
    mov cx, 4096
    mov dx, buffer
    int 21h
    jc failed
    test ax, ax
    jnz read
    jmp close
failed:
    inc word [fails]
close:
%ifndef HOLD
    mov ah, 3Eh
    mov bx, [handle]
    int 21h
%endif
done_pass:
    inc word [count]
    cmp word [count], PASSES
    jb pass
%include "exit_with_failures.inc"
fname db 'C:\PB\BINLOG.PB', 0
count dw 0
fails dw 0
handle dw 0
buffer times 4096 db 0
