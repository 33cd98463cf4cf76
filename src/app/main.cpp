// The program varnelo.
#include "app/startup.h"

int main(int argc, char** argv) { startup::finish_process(startup::run(argc, argv, startup::program_dependencies())); }
