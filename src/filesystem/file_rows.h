// Reading rows of the files table into File records, shared by the store's
// single-record reads and its listings.
#pragma once

#include <cstddef>
#include <optional>

#include "filesystem/manager.h"
#include "platform/db.h"
#include "platform/timefmt.h"

namespace tolvex::filesystem {

// The columns every read of a record starts with, in this order.
inline constexpr const char* kFileLeadColumns =
    "id, thread_id, message_id, filename, mime_type, file_type, size_bytes, checksum, width, height, duration";
// How many they are: a read's own columns follow from this index on.
inline constexpr size_t kFileLeadCount = 11;

// A File with the lead columns of r filled in.
File FileFromLeadColumns(const db::Row& r);

// A stored time column in local time; none when NULL or unreadable.
std::optional<Time> ReadStoredTime(const db::Row& row, size_t i);

}  // namespace tolvex::filesystem
