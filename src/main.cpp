#include "server/startup.h"

int main() { return tolvex::server::Run(); }
