// cdnlog: fetches a CDN domain's access logs for one or more days and merges
// each day into one file.
int main() { return 0; }
