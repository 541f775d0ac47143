#include "app/app.h"

int main(int argc, char** argv) { return tw::app::run(argc, argv); }
