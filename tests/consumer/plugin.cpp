// A shared object that links the reader: the static library must be
// position-independent for this to link.
#include <st_reader/st.h>

#include <cstdint>

extern "C" std::int64_t plugin_tensor_bytes(const char *dir, const char *name) {
    st_model model;
    st_open_dir(model, dir);
    const st_tensor *t = st_find(model, name);
    return t != nullptr ? t->nbytes : -1;
}
