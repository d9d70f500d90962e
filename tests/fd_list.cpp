// A stand-in for a program Orvalin starts: appends the descriptors it was started with, one "number target"
// a line, to the file its first argument names, prints "listed" and ends with status 0.

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string lines;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == dirfd(dir))
            continue;
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        lines += name + ' ' + std::string(target, n > 0 ? size_t(n) : 0) + '\n';
    }
    closedir(dir);
    const int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 || write(out, lines.data(), lines.size()) != ssize_t(lines.size()))
        return 4;
    close(out);
    return write(1, "listed\n", 7) == 7 ? 0 : 5;
}
