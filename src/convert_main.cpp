// The helper that converts a document into PDF in a process of its own (server/convert_process.h).
#include "server/convert_process.h"

int main(int argc, char** argv) {
    return kestrel::server::run_converter(argc, argv);
}
