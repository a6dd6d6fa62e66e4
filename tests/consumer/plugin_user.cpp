// plugin_user DIR NAME: asks the shared object for a tensor's size, and
// uses jsoncpp's <json/json.h> beside the reader's header, which must not
// shadow it.
#include <json/json.h>
#include <st_reader/st.h>

#include <cstdint>
#include <cstdio>
#include <iostream>

extern "C" std::int64_t plugin_tensor_bytes(const char *dir, const char *name);

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plugin_user DIR NAME\n");
        return 2;
    }
    Json::Value v;
    v["name"] = argv[2];
    v["nbytes"] = static_cast<Json::Int64>(plugin_tensor_bytes(argv[1], argv[2]));
    v["chunk"] = ST_PREAD_CHUNK;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::cout << Json::writeString(w, v) << "\n";
    return 0;
}
