@echo off
rem One night's purge of a BBS's log: dulvan -k, with the backups moved aside under dated
rem names, for the Task Scheduler. It does what dulvan-nightly.sh does on POSIX hosts:
rem   1. moves a BINLOG.BAK still beside the log aside, as BINLOG-<night>-before.BAK;
rem   2. runs dulvan -k, keeping its list of removed records as BINLOG-<night>.txt;
rem   3. moves the backup it made aside as BINLOG-<night>.BAK, the log as it was that night;
rem   4. keeps the newest NIGHTLY_KEEP backups, with their lists, and deletes the older ones;
rem and ends with dulvan's exit status (or 1 when it could not move a backup).
rem
rem Settings, from the environment (set them for the task's user, or before the call):
rem   PROBOARD, DOS_DRIVE_<letter>  where the BBS is, as dulvan itself reads them
rem   NIGHTLY_LOG_FOLDER  folder of BINLOG.PB (default: PROBOARD, a Windows path there)
rem   NIGHTLY_BACKUPS     folder of the dated backups and lists (default: backups, in that folder)
rem   NIGHTLY_KEEP        how many dated backups to keep, at least 1 (default 7)
rem   NIGHTLY_DATE        the night's name in the file names (default: today, as 2026-12-25)
rem   DULVAN              the program (default: dulvan.exe, found on PATH)
setlocal EnableExtensions DisableDelayedExpansion

if not defined DULVAN set "DULVAN=dulvan.exe"
if not defined NIGHTLY_KEEP set "NIGHTLY_KEEP=7"
set /a keep=NIGHTLY_KEEP 2>nul
if %keep% LSS 1 (
    echo %~nx0: NIGHTLY_KEEP must be a number of at least 1 1>&2
    exit /b 1
)
if not defined NIGHTLY_LOG_FOLDER set "NIGHTLY_LOG_FOLDER=%PROBOARD%"
if not defined NIGHTLY_LOG_FOLDER (
    echo %~nx0: PROBOARD is not set: set it to the BBS directory, such as C:\BBS 1>&2
    exit /b 1
)
if not exist "%NIGHTLY_LOG_FOLDER%\" (
    echo %~nx0: no folder '%NIGHTLY_LOG_FOLDER%' for the log: check PROBOARD or NIGHTLY_LOG_FOLDER 1>&2
    exit /b 1
)
if not defined NIGHTLY_BACKUPS set "NIGHTLY_BACKUPS=%NIGHTLY_LOG_FOLDER%\backups"
if not defined NIGHTLY_DATE (
    for /f %%d in ('powershell -NoProfile -Command "Get-Date -Format yyyy-MM-dd" 2^>nul') do (
        set "NIGHTLY_DATE=%%d"
    )
)
if not defined NIGHTLY_DATE (
    echo %~nx0: the date cannot be had without PowerShell: set NIGHTLY_DATE 1>&2
    exit /b 1
)
if not exist "%NIGHTLY_BACKUPS%\" mkdir "%NIGHTLY_BACKUPS%"
if not exist "%NIGHTLY_BACKUPS%\" exit /b 1

call :free_name "%NIGHTLY_DATE%-before"
if exist "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" (
    move "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" "%NIGHTLY_BACKUPS%\%name%.BAK" >nul
    if exist "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" (
        echo %~nx0: unable to move '%NIGHTLY_LOG_FOLDER%\BINLOG.BAK' aside 1>&2
        exit /b 1
    )
)

call :free_name "%NIGHTLY_DATE%"
set "tonight=%name%"
"%DULVAN%" -k >"%NIGHTLY_BACKUPS%\%tonight%.txt"
set "status=%ERRORLEVEL%"

rem A purge that made no backup changed nothing: its list names no removed record.
if exist "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" (
    move "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" "%NIGHTLY_BACKUPS%\%tonight%.BAK" >nul
    if exist "%NIGHTLY_LOG_FOLDER%\BINLOG.BAK" (
        echo %~nx0: unable to move '%NIGHTLY_LOG_FOLDER%\BINLOG.BAK' aside: the next purge will refuse to run 1>&2
        set "status=1"
    )
) else (
    del "%NIGHTLY_BACKUPS%\%tonight%.txt"
)

rem The newest backups stay, each with its list; the dated names sort by night.
for /f "skip=%keep% delims=" %%f in ('dir /b /o:-n "%NIGHTLY_BACKUPS%\BINLOG-*.BAK" 2^>nul') do (
    del "%NIGHTLY_BACKUPS%\%%f"
    if exist "%NIGHTLY_BACKUPS%\%%~nf.txt" del "%NIGHTLY_BACKUPS%\%%~nf.txt"
)
exit /b %status%

rem A free name for a dated file: BINLOG-<stamp>, or with -2, -3 ... after the stamp.
:free_name
set "name=BINLOG-%~1"
set /a n=1
:free_name_next
if not exist "%NIGHTLY_BACKUPS%\%name%.BAK" if not exist "%NIGHTLY_BACKUPS%\%name%.txt" goto :eof
set /a n+=1
set "name=BINLOG-%~1-%n%"
goto free_name_next
