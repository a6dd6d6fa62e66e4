// A shared object that links the reader: the static library must be
// position-independent for this to link. It loads the tensor through the
// bulk loader, whose header needs C++20 (std::span) although this project
// asks for no standard: the reader's target requires it.
#include <st_reader/st.h>
#include <st_reader/st_load.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" std::int64_t plugin_tensor_bytes(const char *dir, const char *name) {
    st_model model;
    st_open_dir(model, dir);
    const st_tensor *t = st_find(model, name);
    if (t == nullptr) return -1;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(t->nbytes));
    const st_load_item item{name, bytes.data()};
    st_load(model, std::span(&item, 1));
    return static_cast<std::int64_t>(bytes.size());
}
