#include "inspect.h"

int main(int argc, char **argv) {
    return st_inspect_main(argc, argv);
}
