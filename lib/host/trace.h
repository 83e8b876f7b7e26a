// A hook through which tests see the order of the steps that make a rewrite durable.
#pragma once

namespace dulvan {

// Tests observe the order of the steps that make a purge durable through this hook: it is
// called with "read-at" (path null) before each file_read_at, from the thread that reads,
// "sync" (path null) after file_sync, "sync-folder" after host_sync_folder,
// "rename" (the new name) after a successful dos_rename, "link" (the new name) after
// host_link, "replace" (the target) after host_replace, "lease" (the path) when a lease was
// taken and "unlease" (path null) when one was dropped; names in a folder are traced as the
// folder's DOS path and the name. Null, the default, calls nothing.
using HostTrace = void (*)(const char* event, const char* dos_path);
void host_set_trace(HostTrace trace);

namespace host_detail {

// Tells the hook, when one is set.
void trace(const char* event, const char* dos_path);

} // namespace host_detail

} // namespace dulvan
