; A BBS's log writer, as a DOS program: appends RECORDS 200-byte records to C:\PB\BINLOG.PB
; through DOS's own file services, PAUSE_US microseconds apart. Each record holds its number in
; decimal in its first 8 bytes and names the user Writer, or Ghost (a user who has left) when
; its number is odd. Without HOLD the log is opened and closed for each record, as a BBS does
; between callers; with HOLD it is opened once and held. An open that fails is retried; the
; failures of opens and writes are left, as a 16-bit count, in C:\RESULT.DAT.
;   nasm -f bin -DRECORDS=1500 -DPAUSE_US=2000 [-DHOLD] -o WRITER.COM log_writer.asm
org 100h
%ifndef RECORDS
%define RECORDS 50
%endif
%ifndef PAUSE_US
%define PAUSE_US 2000
%endif
start:
    mov word [count], 0
next:
    ; the record's number in its first 8 bytes, as decimal digits
    mov ax, [count]
    mov di, rec+7
    mov cx, 8
digits:
    xor dx, dx
    mov bx, 10
    div bx
    add dl, '0'
    mov [di], dl
    dec di
    loop digits
    ; odd records name a user who has left
    mov si, writer
    test word [count], 1
    jz copyname
    mov si, ghost
copyname:
    mov di, rec+9
    mov cx, 8
    rep movsb
%ifdef HOLD
    cmp word [count], 0
    jne opened
%endif
open:
    mov ax, 3D02h
    mov dx, fname
    int 21h
    jnc got
    inc word [fails]
    call pause
    jmp open
got:
    mov [handle], ax
opened:
    mov ax, 4202h
    mov bx, [handle]
    xor cx, cx
    xor dx, dx
    int 21h
    jc failed
    mov ah, 40h
    mov bx, [handle]
    mov cx, 200
    mov dx, rec
    int 21h
    jc failed
    cmp ax, 200
    jne failed
%ifndef HOLD
    mov ah, 3Eh
    mov bx, [handle]
    int 21h
    jc failed
%endif
    jmp written
failed:
    inc word [fails]
written:
    call pause
    inc word [count]
    cmp word [count], RECORDS
    jb next
%ifdef HOLD
    mov ah, 3Eh
    mov bx, [handle]
    int 21h
%endif
%include "exit_with_failures.inc"
pause:
    mov ah, 86h
    mov cx, PAUSE_US >> 16
    mov dx, PAUSE_US & 0FFFFh
    int 15h
    ret
fname db 'C:\PB\BINLOG.PB', 0
writer db 'Writer', 0, 0
ghost db 'Ghost', 0, 0, 0
count dw 0
fails dw 0
handle dw 0
rec times 200 db 'r'
