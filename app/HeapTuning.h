#pragma once

// Keeps the heap's memory for the large buffers that relaying makes and frees
// many times a second: called once, first thing in the program.
void KeepBufferMemory();
