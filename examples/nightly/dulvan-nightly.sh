#!/bin/sh
# One night's purge of a BBS's log: dulvan -k, with last night's backup moved aside first.
#
# Each purge leaves the old log as BINLOG.BAK beside the new one, and the next purge refuses
# to run while it is there. So each night this script:
#   1. moves a BINLOG.BAK still beside the log aside, as BINLOG-<night>-before.BAK;
#   2. runs dulvan -k, keeping its list of removed records as BINLOG-<night>.txt;
#   3. moves the backup it made aside as BINLOG-<night>.BAK, the log as it was that night;
#   4. keeps the newest NIGHTLY_KEEP backups, with their lists, and deletes the older ones;
# and ends with dulvan's exit status (or 1 when it could not move a backup).
#
# Settings, from the environment (a systemd EnvironmentFile, or the crontab):
#   PROBOARD, DOS_DRIVE_<letter>  where the BBS is, as dulvan itself reads them
#   NIGHTLY_LOG_FOLDER  host folder of BINLOG.PB; found from PROBOARD when not set
#   NIGHTLY_BACKUPS     folder of the dated backups and lists (default: backups, in that folder)
#   NIGHTLY_KEEP        how many dated backups to keep (default 7)
#   NIGHTLY_DATE        the night's name in the file names (default: today, as 2026-12-25)
#   DULVAN              the program (default: dulvan, found on PATH)
set -u
LC_ALL=C
export LC_ALL

program=${DULVAN:-dulvan}
keep=${NIGHTLY_KEEP:-7}
night=${NIGHTLY_DATE:-$(date +%Y-%m-%d)}

say() {
    printf '%s: %s\n' "${0##*/}" "$*" >&2
}

case $keep in
'' | *[!0-9]*) say "NIGHTLY_KEEP must be a number, not '$keep'"; exit 1 ;;
esac
case $night in
'' | *[!0-9A-Za-z_-]*) say "NIGHTLY_DATE may hold letters, digits, - and _ only"; exit 1 ;;
esac

upper() {
    printf '%s' "$1" | tr '[:lower:]' '[:upper:]'
}

# The name of the entry of folder $1 that answers to $2 ignoring case, as dulvan finds it:
# the name as spelled when it exists, else the first match; $2 when nothing matches.
answering() {
    if [ -e "$1/$2" ] || [ -L "$1/$2" ]; then
        printf '%s\n' "$2"
        return
    fi
    want=$(upper "$2")
    for entry in "$1"/* "$1"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        if [ "$(upper "${entry##*/}")" = "$want" ]; then
            printf '%s\n' "${entry##*/}"
            return
        fi
    done
    printf '%s\n' "$2"
}

# The host folder of a DOS directory: its drive's DOS_DRIVE_<letter>, then each name.
host_folder() {
    rest=$1
    case $rest in
    [A-Za-z]:*)
        letter=$(upper "${rest%"${rest#?}"}")
        eval "folder=\${DOS_DRIVE_$letter:-}"
        if [ -z "$folder" ]; then
            say "drive $letter: has no folder: set DOS_DRIVE_$letter or NIGHTLY_LOG_FOLDER"
            return 1
        fi
        rest=${rest#??}
        ;;
    [\\/]*) folder= ;;
    *) folder=. ;;
    esac
    rest=$(printf '%s' "$rest" | tr '\134' /) # \134: a backslash
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        case $rest in
        */*) rest=${rest#*/} ;;
        *) rest= ;;
        esac
        [ -n "$part" ] || continue
        folder=${folder:-}/$(answering "${folder:-/}" "$part")
    done
    printf '%s\n' "${folder:-/}"
}

if [ -n "${NIGHTLY_LOG_FOLDER:-}" ]; then
    folder=$NIGHTLY_LOG_FOLDER
elif [ -n "${PROBOARD:-}" ]; then
    folder=$(host_folder "$PROBOARD") || exit 1
else
    say "PROBOARD is not set: set it to the BBS directory, such as C:\\BBS"
    exit 1
fi
if [ ! -d "$folder" ]; then
    say "no folder '$folder' for the log: check PROBOARD, DOS_DRIVE_<letter> or NIGHTLY_LOG_FOLDER"
    exit 1
fi
backups=${NIGHTLY_BACKUPS:-$folder/backups}
mkdir -p "$backups" || exit 1

# A free name for a dated file: BINLOG-<stamp>.<ext>, or with -2, -3 ... after the stamp.
free_name() {
    name=BINLOG-$1
    n=1
    while [ -e "$backups/$name.BAK" ] || [ -e "$backups/$name.txt" ]; do
        n=$((n + 1))
        name=BINLOG-$1-$n
    done
    printf '%s\n' "$name"
}

# Moves the backup beside the log, if there is one, to $backups/$1.BAK.
move_backup() {
    backup=$folder/$(answering "$folder" BINLOG.BAK)
    [ -e "$backup" ] || [ -L "$backup" ] || return 0
    if ! mv "$backup" "$backups/$1.BAK"; then
        say "unable to move '$backup' aside: the next purge will refuse to run"
        return 1
    fi
}

move_backup "$(free_name "$night-before")" || exit 1

tonight=$(free_name "$night")
list=$backups/$tonight.txt
"$program" -k >"$list"
status=$?

# A purge that made no backup changed nothing: its list names no removed record.
backup=$folder/$(answering "$folder" BINLOG.BAK)
if [ -e "$backup" ]; then
    move_backup "$tonight" || status=1
else
    rm -f "$list"
fi

# The newest $keep backups stay, each with its list; the dated names sort by night.
count=0
for bak in "$backups"/BINLOG-*.BAK; do
    [ -e "$bak" ] && count=$((count + 1))
done
for bak in "$backups"/BINLOG-*.BAK; do
    [ "$count" -gt "$keep" ] || break
    [ -e "$bak" ] || continue
    rm -f "$bak" "${bak%.BAK}.txt"
    count=$((count - 1))
done

exit "$status"
