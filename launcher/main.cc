#include "launcher/launcher.h"

int main(int argc, char** argv) { quarnel::launcher::run(argc, argv); }
