#include "shell/run.hpp"

namespace launcher {

int main() {
    launcher_lib::run();
    return 0;
}

}  // namespace launcher

int main() { return launcher::main(); }
