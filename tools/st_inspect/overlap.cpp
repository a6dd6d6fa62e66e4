#include "overlap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

std::vector<bool> inspect_overlaps(std::span<const st_header_entry> entries) {
    std::vector<bool> flags(entries.size(), false);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries.size(); i++)
        if (!entries[i].problem && entries[i].nbytes > 0) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const st_header_entry &x = entries[a], &y = entries[b];
        return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
    });
    // In order of begin, a range overlaps an earlier one exactly when it
    // begins before the furthest end so far, and then it overlaps the range
    // that reaches that end: both are flagged. No range that overlaps a later
    // one is missed: either it ends within the reach when it comes (then it
    // begins before the reach, and is flagged itself), or it becomes the one
    // reaching furthest, and stays so until a range ending further comes,
    // which overlaps it if it begins before its end, while every range after
    // that one begins past its end.
    std::int64_t reach = 0;
    std::size_t reacher = 0;
    bool any = false;
    for (const std::size_t i : order) {
        const st_header_entry &e = entries[i];
        if (any && e.begin < reach) {
            flags[i] = true;
            flags[reacher] = true;
        }
        if (!any || e.end > reach) {
            reach = e.end;
            reacher = i;
            any = true;
        }
    }
    return flags;
}
