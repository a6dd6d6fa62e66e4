// Which tensors of one shard share data bytes with another tensor: one sort
// and one sweep, O(n log n) in the shard's entries, whatever the ranges.
#pragma once

#include "st_reader/st_header.h"

#include <span>
#include <vector>

// flags[i] is true when entries[i] and some other entry of the same shard
// both hold the same data byte. Entries with a problem have no range and
// are never flagged; an empty range overlaps nothing.
std::vector<bool> inspect_overlaps(std::span<const st_header_entry> entries);
