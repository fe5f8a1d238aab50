// Portico's entry: everything it does is the launch sequence. Arguments are ignored.
#include "launcher/LaunchSequence.hpp"

int main() {
    return portico::launcher::RunLaunchSequence();
}
