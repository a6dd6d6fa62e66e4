// How the wrapped open of the test binary behaves.
#pragma once

struct open_plan {
    bool refuse_direct = false; // an O_DIRECT open fails with EINVAL, as on a file
                                // system without direct I/O
    int direct_asked = 0;       // O_DIRECT opens asked for
};
extern open_plan g_open;
