/*
 * Reads, patches and fills byte ranges of files on disk, and runs external commands while
 * capturing what they print. Pattern computes each byte from its absolute offset, so data written
 * in pieces can be checked over a different range. The helpers share no state.
 */
#include "vhd_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

uint64_t FileSize(const std::string& path)
{
    return std::filesystem::file_size(path);
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t length)
{
    std::vector<uint8_t> out(length);
    int fd = open(path.c_str(), O_RDONLY);
    // A short read counts as failure, so the result is either full length or empty.
    if (fd < 0 || pread(fd, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        out.clear();
    if (fd >= 0)
        close(fd);
    return out;
}

void WriteBytes(const std::string& path, uint64_t offset, const void* data, size_t length)
{
    // Without O_CREAT or O_TRUNC, the file must exist and bytes outside the range survive.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
        throw std::runtime_error("write failed: " + path);
    close(fd);
}

int RunTool(const std::vector<std::string>& argv, std::string* output)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    output->clear();
    // Drain before waiting, since a child blocked on a full pipe would never exit.
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        output->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ToolAvailable(const std::string& name)
{
    std::string out;
    return RunTool({name, "--version"}, &out) == 0;
}

std::vector<uint8_t> Pattern(uint64_t offset, size_t length, uint8_t seed)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) {
        uint64_t at = offset + i;
        // The shifted term separates 512-byte blocks: with seed 0, offset 0 gives 0 and offset 512
        // gives 7.
        out[i] = static_cast<uint8_t>((at * 131 + (at >> 9) * 7 + seed) & 0xFF);
    }
    return out;
}
