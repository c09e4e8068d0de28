#pragma once

// Opens /dev/null onto each of standard input, output and error that is
// closed, so that the next file the program opens cannot take its number and
// receive what is meant for standard output or error. Called first thing.
void OpenMissingStandardFiles();
