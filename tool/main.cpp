/*
 * Hands the command line to run_driver, whose result becomes the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) {
    return run_driver(argc, argv);
}
