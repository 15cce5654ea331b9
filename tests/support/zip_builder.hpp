// Builds zip archives byte by byte for tests: any compression method, any
// stored name, deliberate damage.
#pragma once

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace plovin::testing {

// The values are the method numbers of the zip format, so bytes() writes them into both headers
// with a plain cast.
enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

// The flags change only what the headers say: an `encrypted` entry still holds its plain
// compressed bytes, and `bad_crc` leaves the data as it was.
struct ZipEntry {
    std::string name;  // stored bytes, as given
    std::string data;  // uncompressed contents
    ZipMethod method = ZipMethod::deflate;
    bool utf8_flag = false;
    bool encrypted = false;  // marks the entry as needing a password
    bool bad_crc = false;    // stores a wrong CRC-32
    std::uint32_t mode = 0;  // unix mode in the central directory; 0: 0644 (folders 0755)
    bool damage_local_header = false;
    // Already compressed bytes with the CRC-32 and size of what they expand
    // to; `data` is then unused.
    struct Packed {
        std::string bytes;
        std::uint32_t crc = 0;
        std::uint32_t size = 0;
    };
    std::optional<Packed> packed{};
    std::optional<std::uint32_t> declared_size{};  // written in both headers instead of the real size
};

// `size` zero bytes, deflated a block at a time (a few hundred bytes of
// memory per MiB): a small archive that expands without bound.
inline ZipEntry::Packed deflated_zeros(std::uint64_t size) {
    ZipEntry::Packed out;
    const std::string block(1 << 20, '\0');
    z_stream z{};
    // Window bits of -15 give raw deflate without the zlib header and trailer, the form zip
    // entries hold. Z_RLE looks only for matches at distance one, which is enough for a run of
    // zeros.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_RLE);
    std::string chunk(1 << 16, '\0');
    uLong crc = crc32(0, nullptr, 0);
    // The same block is fed on each pass: 2.5 MiB goes in as 1 MiB, 1 MiB and 512 KiB, the last
    // with Z_FINISH. A size of 0 still makes one pass, which ends the stream.
    for (std::uint64_t left = size;;) {
        const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, block.size()));
        left -= n;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        z.avail_in = n;
        // A full chunk may mean that more output is waiting, so deflate runs again until it leaves
        // room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.bytes.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    out.crc = static_cast<std::uint32_t>(crc);
    // The header field has 32 bits, so `size` has to stay below 4 GiB to be kept whole.
    out.size = static_cast<std::uint32_t>(size);
    return out;
}

inline std::string zip_compress(const std::string& data, ZipMethod method) {
    std::string out;
    switch (method) {
        case ZipMethod::stored: return data;
        case ZipMethod::deflate: {
            z_stream z{};
            deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            // Room for the worst case lets a single deflate call with Z_FINISH complete the
            // stream; total_out then gives the real length.
            out.resize(deflateBound(&z, data.size()) + 16);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case ZipMethod::bzip2: {
            // bzip2 asks for 1% plus 600 bytes of extra room: 1000 bytes of data get 1610. `len`
            // goes in as the capacity and comes back as the length used.
            unsigned int len = static_cast<unsigned int>(data.size() * 1.01 + 600);
            out.resize(len);
            BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0);
            out.resize(len);
            return out;
        }
        case ZipMethod::zstd: {
            out.resize(ZSTD_compressBound(data.size()));
            // The compression runs before the outer resize, so it still has the full bound as its
            // capacity.
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
    }
    return out;
}

// Keeps the entries in the order they were added, duplicate names included; nothing is compressed
// until bytes() runs.
class ZipBuilder {
public:
    ZipBuilder& add(ZipEntry e) {
        entries_.push_back(std::move(e));
        return *this;
    }
    // The central directory in its zip64 form: sizes and offsets in the
    // zip64 field, the end record's in the zip64 end record.
    ZipBuilder& zip64() {
        zip64_ = true;
        return *this;
    }

    std::string bytes() const {
        // Both parts grow in one pass: the directory repeats values of each entry but has to
        // follow the last one.
        std::string out, central;
        for (const auto& e : entries_) {
            const std::string packed = e.packed ? e.packed->bytes : zip_compress(e.data, e.method);
            std::uint32_t crc = e.packed ? e.packed->crc
                                         : static_cast<std::uint32_t>(crc32(
                                               0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
            // `declared_size` wins over `packed`, and that over `data`: 5 bytes of data declared
            // as 100 say 100 in both headers, while the CRC-32 still covers the 5 bytes.
            const std::uint32_t size =
                e.declared_size ? *e.declared_size
                                : e.packed ? e.packed->size : static_cast<std::uint32_t>(e.data.size());
            // XOR with a nonzero value can't give back the true CRC-32, and both headers get the
            // same wrong one.
            if (e.bad_crc) crc ^= 0xDEADBEEF;
            std::uint16_t flags = 0;
            if (e.utf8_flag) flags |= 0x0800;
            if (e.encrypted) flags |= 0x0001;
            const std::uint16_t version = e.method == ZipMethod::stored || e.method == ZipMethod::deflate ? 20 : 63;
            // Taken before the header is written, so that it points at the signature. After a
            // stored "a.txt" of 5 bytes the next entry starts at 30 + 5 + 5 = 40.
            const auto offset = static_cast<std::uint32_t>(out.size());

            u32(out, e.damage_local_header ? 0x04034b00 : 0x04034b50);
            u16(out, version);
            u16(out, flags);
            u16(out, static_cast<std::uint16_t>(e.method));
            u16(out, 0);  // time
            u16(out, 0x21);  // date: 1980-01-01
            u32(out, crc);
            u32(out, static_cast<std::uint32_t>(packed.size()));
            u32(out, size);
            u16(out, static_cast<std::uint16_t>(e.name.size()));
            u16(out, 0);
            out += e.name;
            out += packed;

            u32(central, 0x02014b50);
            u16(central, 0x031e);  // made by: unix
            u16(central, version);
            u16(central, flags);
            u16(central, static_cast<std::uint16_t>(e.method));
            u16(central, 0);
            u16(central, 0x21);
            u32(central, crc);
            // All ones send the reader to the zip64 field; the local header keeps its 32-bit
            // sizes.
            u32(central, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size()));
            u32(central, zip64_ ? 0xFFFFFFFF : size);
            u16(central, static_cast<std::uint16_t>(e.name.size()));
            // 24 bytes of values and 4 for the field's own id and length.
            u16(central, zip64_ ? 28 : 0);  // extra
            u16(central, 0);  // comment
            u16(central, 0);  // disk
            u16(central, 0);  // internal attributes
            const bool dir = !e.name.empty() && e.name.back() == '/';
            // The mode sits in the upper 16 bits: 0100644 becomes 0x81A40000. A mode set on the
            // entry is used as it is, so it has to bring its file type bits.
            u32(central, (e.mode ? e.mode : dir ? 040755u : 0100644u) << 16);
            u32(central, zip64_ ? 0xFFFFFFFF : offset);
            central += e.name;
            if (zip64_) {
                u16(central, 0x0001);
                u16(central, 24);
                // The zip64 field puts the uncompressed size first, the reverse of the header
                // above.
                u64(central, size);
                u64(central, packed.size());
                u64(central, offset);
            }
        }
        const auto central_offset = static_cast<std::uint32_t>(out.size());
        out += central;
        if (zip64_) {
            const auto end64 = static_cast<std::uint64_t>(out.size());
            u32(out, 0x06064b50);
            // The record's length without its signature and this field, 12 bytes together.
            u64(out, 44);
            u16(out, 0x031e);
            u16(out, 45);
            u32(out, 0);
            u32(out, 0);
            u64(out, entries_.size());
            u64(out, entries_.size());
            u64(out, central.size());
            u64(out, central_offset);
            // The locator stands right before the end record, where a reader looks for it, and
            // gives the position of the zip64 end record.
            u32(out, 0x07064b50);
            u32(out, 0);
            u64(out, end64);
            u32(out, 1);
        }
        u32(out, 0x06054b50);
        u16(out, 0);
        u16(out, 0);
        u16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(entries_.size()));
        u16(out, zip64_ ? 0xFFFF : static_cast<std::uint16_t>(entries_.size()));
        u32(out, zip64_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
        u32(out, zip64_ ? 0xFFFFFFFF : central_offset);
        u16(out, 0);
        return out;
    }

    void write(const std::filesystem::path& file) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes();
    }

private:
    // Writes the low byte first whatever the host's byte order: 0x4b50 becomes 'P', 'K'. The wider
    // writers build on this one.
    static void u16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void u32(std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    }
    static void u64(std::string& s, std::uint64_t v) {
        u32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
        u32(s, static_cast<std::uint32_t>(v >> 32));
    }

    std::vector<ZipEntry> entries_;
    bool zip64_ = false;
};

}  // namespace plovin::testing
