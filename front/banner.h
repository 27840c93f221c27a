// What kelt prints when it is not given enough to do.
#pragma once

void print_banner();
