/*
 * Records the process arguments with the shell, then runs the app.
 */
#include <shell/app.hpp>

#include "app/run.hpp"

int main(int argc, char** argv) {
  shell::set_process_args(argc, argv);
  kavrel::run_app();
}
