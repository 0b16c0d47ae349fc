// A fake mirror serving a version made at test time, and an App over a fresh data root that
// downloads from it (see fake_mirror.hpp).
#pragma once

#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

namespace testutil {

struct MirrorEnv {
    FakeServer server;
    TempDir root;
    TempDir mirror;
    TestApp app{server, root.path()};
    FakeVersion fv;

    explicit MirrorEnv(const FakeVersionShape& shape = {}) {
        fv = write_fake_version(mirror.path(), shape);
        server.serve_dir(mirror.path());
    }
};

}  // namespace testutil
