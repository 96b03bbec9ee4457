#include "launcher/launcher.h"

int main(int argc, char** argv) { quarnel::launcher::Run(argc, argv); }
