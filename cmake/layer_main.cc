// A program that links one layer alone; it is built, never run.
int main() { return 0; }
