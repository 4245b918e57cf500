// Placeholder: program entry.
int main() { return 0; }
