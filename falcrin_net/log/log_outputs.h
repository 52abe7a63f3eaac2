// Outputs of the logging facility: the debugger output (standard error) and the rotating file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sk::log {

class Output {
  public:
    explicit Output(int kind) : kind_(kind) {}
    virtual ~Output() = default;
    int kind() const { return kind_; }
    // Writes one complete line; false when the output could not take it.
    virtual bool write(std::string_view line) = 0;
    virtual void flush() {}

  private:
    int kind_;
};

// Lines go to standard error with one write call each, so lines of different threads never mix.
class DebuggerOutput final : public Output {
  public:
    DebuggerOutput();
    bool write(std::string_view line) override;
};

// A file that is rotated when the next line would pass the size limit: path, path.1, ...,
// path.(files-1). Writes and rotations of all threads are serialised by one mutex.
class FileOutput final : public Output {
  public:
    // nullptr when the file cannot be opened (the system error is printed on standard error).
    static std::unique_ptr<FileOutput> open(const std::string& path, int files, uint64_t max_bytes);
    // Takes ownership of the open descriptor `fd`; use open() instead.
    FileOutput(std::string path, int fd, int files, uint64_t max_bytes, uint64_t written);
    ~FileOutput() override;
    bool write(std::string_view line) override;

  private:
    std::mutex mutex_;
    std::string path_;
    int fd_;
    int files_;
    uint64_t max_bytes_;
    uint64_t written_;
};

}  // namespace sk::log
