// The command line.
#include "inspect.h"

#include <charconv>
#include <string_view>

const char inspect_usage[] =
    "usage: st_inspect [--json] [--verify [-j N] [--direct]] [--check] [--filter PATTERN]\n"
    "                  [--] DIR|FILE\n"
    "       st_inspect --stats [-j N] [--direct] [--json] [--filter PATTERN] [--] DIR|FILE\n"
    "       st_inspect --check [--all-problems] [--verify [-j N] [--direct]] [--json]\n"
    "                  [--] DIR|FILE\n"
    "       st_inspect --check --values [-j N] [--direct] [--all-problems] [--json]\n"
    "                  [--] DIR|FILE\n"
    "       st_inspect --help | --version\n"
    "\n"
    "Lists the tensors of the safetensors model in DIR (every file whose name\n"
    "ends in .safetensors), or of the one shard FILE: name, dtype, shape,\n"
    "bytes, shard file and absolute offset, then a summary. Every tensor is\n"
    "listed whatever its dtype; those the reader cannot load are marked.\n"
    "DIR or FILE may be a URL of a remote model (http://, https://, s3://,\n"
    "hf://), read with range requests; --check then reads only the headers\n"
    "and the index.\n"
    "\n"
    "  --json            one JSON document instead of the table\n"
    "  --verify          also read every byte of every listed tensor, with a pool\n"
    "                    of threads\n"
    "  -j N              --verify, --stats and --check --values read with N threads\n"
    "                    (default: one per core)\n"
    "  --direct          --verify, --stats and --check --values read through\n"
    "                    O_DIRECT, past the page cache\n"
    "  --stats           also read every listed tensor's values: columns MIN, MAX,\n"
    "                    MEAN, STD (over finite values) and NAN, +INF, -INF where\n"
    "                    any tensor has them (-j N and --direct as for --verify)\n"
    "  --check           report every problem of the model, one line each,\n"
    "                    instead of the listing; status 1 if there is any\n"
    "                    (with --json: a JSON list)\n"
    "  --all-problems    --check prints every line: without it, lines of one kind\n"
    "                    about one tensor stop at 20, with a count of the rest\n"
    "  --values          with --check: also read every value, and report each\n"
    "                    tensor that holds NaN or infinities or only zeros\n"
    "  --filter PATTERN  list and verify only tensors whose names match the\n"
    "                    shell pattern (as fnmatch: *, ?, [...])\n"
    "  --                the next argument is DIR|FILE, even if it starts with -\n"
    "  --version         the version\n"
    "  -h, --help        this text\n";

inspect_options inspect_parse_args(int argc, char **argv) {
    inspect_options o;
    bool have_target = false, only_target = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        if (!only_target && a == "--") {
            only_target = true;
            continue;
        }
        if (only_target || a.empty() || a[0] != '-' || a == "-") {
            if (have_target)
                throw inspect_failure{"more than one DIR|FILE given ('" + std::string(a) +
                                      "'); see st_inspect --help"};
            o.target = a;
            have_target = true;
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--direct") {
            o.direct = true;
        } else if (a == "-j" || (a.substr(0, 2) == "-j" && a.size() > 2)) {
            if (a == "-j" && i + 1 == argc)
                throw inspect_failure{"-j needs a number of threads; see st_inspect --help"};
            const std::string_view n = a == "-j" ? std::string_view(argv[++i]) : a.substr(2);
            int v = 0;
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
            if (ec != std::errc() || end != n.data() + n.size() || v < 1 || v > ST_LOAD_MAX_THREADS)
                throw inspect_failure{"-j takes a number of threads from 1 to " +
                                      std::to_string(ST_LOAD_MAX_THREADS) + ", not '" +
                                      std::string(n) + "'"};
            o.threads = v;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--values") {
            o.values = true;
        } else if (a == "--all-problems") {
            o.all_problems = true;
        } else if (a == "--filter" || a.substr(0, 9) == "--filter=") {
            if (a == "--filter" && i + 1 == argc)
                throw inspect_failure{"--filter needs a PATTERN; see st_inspect --help"};
            o.filter = a == "--filter" ? std::string(argv[++i]) : std::string(a.substr(9));
            o.filtered = true;
        } else {
            throw inspect_failure{"unknown option '" + std::string(a) + "'; see st_inspect --help"};
        }
    }
    if (!have_target && !o.help && !o.version)
        throw inspect_failure{"no model directory or shard file given; see st_inspect --help"};
    if (o.values && !o.check)
        throw inspect_failure{"--values is a check of --check; see st_inspect --help"};
    if (o.stats && o.check)
        throw inspect_failure{"--stats lists figures and --check reports problems: give one "
                              "(--check --values checks the values); see st_inspect --help"};
    // Options of --verify's read would change nothing without a read
    // (--verify, --stats or --check --values): refused, so that no one
    // believes a listing was read with O_DIRECT.
    if (!o.verify && !o.stats && !o.values && !o.help && !o.version) {
        if (o.threads != 0)
            throw inspect_failure{"-j N works only with --verify, --stats or --check --values; "
                                  "see st_inspect --help"};
        if (o.direct)
            throw inspect_failure{"--direct works only with --verify, --stats or --check --values; "
                                  "see st_inspect --help"};
    }
    return o;
}
