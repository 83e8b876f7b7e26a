// The whole interface of the dulvan library, for programs that work on the files of a DOS BBS.
#pragma once

#include <dulvan/binlog.h>
#include <dulvan/console.h>
#include <dulvan/crc32.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/folder.h>
#include <dulvan/hints.h>
#include <dulvan/left_behind.h>
#include <dulvan/missing_users.h>
#include <dulvan/options.h>
#include <dulvan/paths.h>
#include <dulvan/process.h>
#include <dulvan/purge_output.h>
#include <dulvan/records.h>
#include <dulvan/rewrite.h>
#include <dulvan/shown_text.h>
#include <dulvan/thread.h>
#include <dulvan/user_index.h>
#include <dulvan/version.h>
