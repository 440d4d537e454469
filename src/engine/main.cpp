// quibbet-engine: the dictation engine, run as a child process of the desktop shell.
#include "engine/wiring.h"

int main(int argc, char** argv) { return quibbet::run_engine_program(argc, argv); }
