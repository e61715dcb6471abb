// PLACEHOLDER: replaced by the implementation of this topic.
#include "app.h"
int main() { return 0; }
