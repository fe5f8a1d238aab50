// portico-here.exe, the program Explorer's "Serve with Portico" verb runs with a folder.
#include "platform/ServeFolder.hpp"

int main() {
    return portico::platform::RunServeFolder();
}
