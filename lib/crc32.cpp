#include <dulvan/crc32.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/thread.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "bytes.h"
#include "crc32_paths.h"
#include "host/cpu.h"
#include "name_field.h"

#ifdef DULVAN_CRC32_CLMUL
#include "crc32_clmul.h"
#endif
#ifdef DULVAN_CRC32_ARM
#include "crc32_arm.h"
#endif

namespace dulvan {

namespace {

using Table = std::array<std::uint32_t, 256>;

// tables[0] is the standard table; tables[k] steps a byte followed by k zero bytes, so that
// eight bytes are folded in one round (slicing by 8).
constexpr std::array<Table, 8> make_tables() {
    std::array<Table, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reg = i;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) != 0 ? (reg >> 1) ^ crc32_polynomial : reg >> 1;
        tables[0][i] = reg;
    }
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    return tables;
}

constexpr std::array<Table, 8> tables = make_tables();
static_assert(tables[0][1] == 0x77073096 && tables[0][255] == 0x2D02EF8D, "standard table");

// Eight bytes, the first in the low byte of low.
std::uint32_t step_8(std::uint32_t reg, std::uint32_t low, std::uint32_t high) {
    low ^= reg;
    return tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
           tables[4][low >> 24] ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^
           tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
}

std::uint32_t step_portable(std::uint32_t reg, const unsigned char* p, std::size_t length) {
    for (; length >= 8; p += 8, length -= 8)
        reg = step_8(reg, load_le32(p), load_le32(p + 4));
    for (; length > 0; ++p, --length)
        reg = tables[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
    return reg;
}

#ifdef DULVAN_CRC32_CLMUL
std::atomic<bool> wide_folds_barred{false};
std::atomic<bool> folds_of_512_barred{false};
#endif

bool always() {
    return true;
}

using KernelStep = std::uint32_t (*)(std::uint32_t reg, const unsigned char* data,
                                     std::size_t length);

// A way to step the register over a buffer: the processor's own instructions, or the tables.
struct Kernel {
    Crc32Path path;
    bool (*on_this_processor)();
    std::size_t min_length;     // below it the set-up of a fold costs more than it saves
    std::size_t least_length;   // the shortest buffer the kernel takes at all
    std::size_t multiple;       // the kernel steps a multiple of it; the tables step the rest
    KernelStep step;            // null for the tables, which are stepped in line
    KernelStep step_upper_case; // with ASCII letters upper-cased; null where it has no such form
};

// The most preferred first, the tables last: a buffer is stepped by the first kernel that the
// processor has, that nothing bars, and that the buffer is long enough for.
constexpr Kernel kernels[] = {
#ifdef DULVAN_CRC32_ARM
    {Crc32Path::armv8, host_cpu_has_arm_crc32, 0, 0, 1, crc32_arm_step, crc32_arm_step_upper_case},
#endif
#ifdef DULVAN_CRC32_CLMUL
    {Crc32Path::vpclmul512, host_cpu_has_avx512_vpclmul, 1024, 256, 16, crc32_avx512_fold, nullptr},
    {Crc32Path::vpclmul, host_cpu_has_vpclmul, 256, 256, 16, crc32_vpclmul_fold, nullptr},
    {Crc32Path::clmul, host_cpu_has_clmul, 64, 64, 16, crc32_clmul_fold, nullptr},
#endif
    {Crc32Path::portable, always, 0, 0, 1, nullptr, nullptr},
};
constexpr std::size_t kernel_count = sizeof kernels / sizeof kernels[0];

// Whether a test or benchmark keeps the kernel out, to measure a narrower one.
bool barred(Crc32Path path) {
#ifdef DULVAN_CRC32_CLMUL
    bool wide = path == Crc32Path::vpclmul || path == Crc32Path::vpclmul512;
    if (wide && wide_folds_barred.load(std::memory_order_relaxed)) return true;
    return path == Crc32Path::vpclmul512 && folds_of_512_barred.load(std::memory_order_relaxed);
#else
    (void)path;
    return false;
#endif
}

struct Availability {
    bool on_this_processor[kernel_count];
};

Availability ask_the_processor() {
    Availability availability{};
    for (std::size_t i = 0; i < kernel_count; ++i)
        availability.on_this_processor[i] = kernels[i].on_this_processor();
    return availability;
}

bool may_take(std::size_t kernel) {
    static const Availability availability = ask_the_processor();
    return availability.on_this_processor[kernel] && !barred(kernels[kernel].path);
}

// The kernel for a buffer of length bytes; the tables at the least.
const Kernel& kernel_for(std::size_t length) {
    std::size_t i = 0;
    while (i + 1 < kernel_count && (length < kernels[i].min_length || !may_take(i)))
        ++i;
    return kernels[i];
}

// The kernel that steps with letters upper-cased; null where only the tables do.
const Kernel* upper_case_kernel() {
    for (std::size_t i = 0; i + 1 < kernel_count; ++i)
        if (kernels[i].step_upper_case != nullptr && may_take(i)) return &kernels[i];
    return nullptr;
}

#ifdef DULVAN_CRC32_CLMUL
constexpr std::size_t kernel_of(Crc32Path path) {
    std::size_t i = 0;
    while (i < kernel_count && kernels[i].path != path)
        ++i;
    return i;
}

// The 128-bit folds' place in the table, for the short fields they also step.
constexpr std::size_t clmul_kernel = kernel_of(Crc32Path::clmul);
static_assert(clmul_kernel < kernel_count, "the 128-bit folds are in the table");
#endif

// A file is folded a chunk at a time, each chunk read into a buffer that stays in the cache for
// its fold. From a few chunks on, two more threads read and fold chunks beside the first, so
// that the folds cost no time of their own: one thread folds while another reads. Two threads
// would do for the 256-bit folds; the 128-bit ones take about as long as the reads.
constexpr std::size_t file_chunk_size = 256 * 1024;
constexpr std::uint64_t helpers_from = 4 * file_chunk_size;
constexpr int file_helpers = 2;

// a times b modulo the polynomial, both reflected: bit 31 stands for x^0.
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ crc32_polynomial : b >> 1;
    }
    return product;
}

// x^(8 bytes) modulo the polynomial: a register that that many zero bytes pass through is
// multiplied by it.
std::uint32_t zero_bytes_factor(std::uint64_t bytes) {
    std::uint32_t factor = 1u << 31; // x^0
    std::uint32_t square = 1u << 23; // x^8
    for (; bytes != 0; bytes >>= 1) {
        if ((bytes & 1) != 0) factor = multiply_mod(factor, square);
        square = multiply_mod(square, square);
    }
    return factor;
}

// The chunks of a file, as they were when it was opened, and the register of each chunk folded
// from 0: registers are linear in the bytes, so the file's register is put together from them
// afterwards in order, whichever thread folded which chunk.
struct FileFold {
    File* file;
    std::uint64_t size;
    std::uint64_t chunks;
    std::uint32_t* registers;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
};

void fold_chunks(void* context) {
    FileFold& fold = *static_cast<FileFold*>(context);
    PageBuffer buffer = page_buffer(file_chunk_size);
    if (!buffer) return; // the other thread takes every chunk
    for (;;) {
        if (fold.failed.load(std::memory_order_relaxed)) return;
        std::uint64_t chunk = fold.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= fold.chunks) return;
        std::uint64_t offset = chunk * file_chunk_size;
        std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_chunk_size, fold.size - offset));
        // Short of the size it had at the start, the file shrank: its checksum means nothing.
        if (file_read_at(*fold.file, buffer.get(), length, offset) !=
            static_cast<long long>(length)) {
            fold.failed = true;
            return;
        }
        fold.registers[chunk] = ~crc32_extend(~0u, buffer.get(), length);
    }
}

} // namespace

const std::array<std::uint32_t, 256> crc32_table = tables[0];

std::uint32_t crc32(const void* data, std::size_t length) {
    return crc32_extend(0, data, length);
}

std::uint32_t crc32_extend_portable(std::uint32_t crc, const void* data, std::size_t length) {
    return ~step_portable(~crc, static_cast<const unsigned char*>(data), length);
}

std::uint32_t crc32_extend(std::uint32_t crc, const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t reg = ~crc;
    const Kernel& kernel = kernel_for(length);
    if (kernel.step != nullptr) {
        std::size_t stepped = length - length % kernel.multiple;
        reg = kernel.step(reg, p, stepped);
        p += stepped;
        length -= stepped;
    }
    return ~step_portable(reg, p, length);
}

std::uint32_t crc32_extend_upper_case(std::uint32_t crc, const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t reg = ~crc;
    if (const Kernel* kernel = upper_case_kernel()) return ~kernel->step_upper_case(reg, p, length);
    for (; length >= 8; p += 8, length -= 8)
        reg = step_8(reg, upper_case_4(load_le32(p)), upper_case_4(load_le32(p + 4)));
    if (length >= 4) {
        std::uint32_t four = upper_case_4(load_le32(p)) ^ reg;
        reg = tables[3][four & 0xFF] ^ tables[2][(four >> 8) & 0xFF] ^
              tables[1][(four >> 16) & 0xFF] ^ tables[0][four >> 24];
        p += 4;
        length -= 4;
    }
    for (; length > 0; ++p, --length)
        reg = tables[0][(reg ^ static_cast<unsigned char>(ascii_upper(static_cast<char>(*p)))) &
                        0xFF] ^
              (reg >> 8);
    return ~reg;
}

std::uint32_t crc32_extend_upper_case_field(std::uint32_t crc, const void* field, std::size_t room,
                                            std::size_t* length) {
    const unsigned char* p = static_cast<const unsigned char*>(field);
#ifdef DULVAN_CRC32_CLMUL
    std::uint32_t reg = ~crc;
    if (room >= 16 && may_take(clmul_kernel) && crc32_clmul_short_upper_case(&reg, p, length))
        return ~reg;
#endif
    const void* nul = std::memchr(p, '\0', room);
    *length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p)
                             : room;
    return crc32_extend_upper_case(crc, p, *length);
}

Crc32Path crc32_path() {
    return kernel_for(static_cast<std::size_t>(-1)).path;
}

std::vector<Crc32Kernel> crc32_kernels() {
    std::vector<Crc32Kernel> stepping;
    for (std::size_t i = 0; i < kernel_count; ++i)
        if (kernels[i].step != nullptr)
            stepping.push_back({kernels[i].path, kernels[i].step, kernels[i].least_length,
                                kernels[i].multiple, kernels[i].on_this_processor()});
    return stepping;
}

int file_crc32(const char* path, std::uint32_t* out) {
    File file = dos_open(path, "rb");
    std::uint64_t size = 0;
    if (!file || file_size(file, &size) < 0) return -1;
    FileFold fold;
    fold.file = &file;
    fold.size = size;
    fold.chunks = (size + file_chunk_size - 1) / file_chunk_size;
    if (fold.chunks > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) return -1;
    std::unique_ptr<std::uint32_t[]> registers(new (std::nothrow) std::uint32_t[fold.chunks + 1]);
    if (!registers) return -1;
    fold.registers = registers.get();
    if (size >= helpers_from)
        work_together(fold_chunks, &fold, file_helpers);
    else
        fold_chunks(&fold);
    if (fold.failed || fold.next.load() < fold.chunks) return -1;

    std::uint32_t reg = ~0u;
    const std::uint32_t whole_chunk = zero_bytes_factor(file_chunk_size);
    for (std::uint64_t chunk = 0; chunk < fold.chunks; ++chunk) {
        std::uint64_t length =
            std::min<std::uint64_t>(file_chunk_size, size - chunk * file_chunk_size);
        std::uint32_t factor = length == file_chunk_size ? whole_chunk : zero_bytes_factor(length);
        reg = multiply_mod(reg, factor) ^ registers[chunk];
    }
    // What was appended meanwhile is read on to the end, as a read in one pass would have.
    std::uint32_t crc = ~reg;
    PageBuffer buffer = page_buffer(file_chunk_size);
    if (!buffer) return -1;
    for (std::uint64_t offset = size;;) {
        long long got = file_read_at(file, buffer.get(), file_chunk_size, offset);
        if (got < 0) return -1;
        if (got == 0) break;
        crc = crc32_extend(crc, buffer.get(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    // A file cut while other threads had already read past the cut has no checksum either:
    // the reads alone cannot tell, its size now does.
    std::uint64_t now = 0;
    if (file_size(file, &now) < 0 || now < size) return -1;
    *out = crc;
    return 0;
}

#ifdef DULVAN_CRC32_CLMUL
void crc32_bar_wide_folds(bool barred) {
    wide_folds_barred = barred;
}

void crc32_bar_512_bit_folds(bool barred) {
    folds_of_512_barred = barred;
}
#endif

} // namespace dulvan
