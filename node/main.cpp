// Vornu_Node: the worker node's entry point.
#include "core/env.h"

int main() {
    vornu::env_set("VORNU_MODULE", "Vornu_Node");
    return 0;
}
