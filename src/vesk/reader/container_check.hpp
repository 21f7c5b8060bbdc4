#pragma once

// The checks of a container: those of opening it, which every reader runs,
// and the full check of `vesklib validate`, which adds everything a reader
// decodes when it loads a chunk, for every chunk, so that a container that
// passes loads and answers every query kind.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

class Container;
struct Meta;

struct ContainerCheck {
  std::vector<std::string> loaded;    // chunk members the manifest names, loaded as a reader loads them
  std::vector<std::string> unlisted;  // chunk members the manifest does not name, split into sections only
  // Members no reader reads that this reader cannot read either, each as
  // "name (reason)": encrypted, compressed by a method this build lacks, or
  // inflating past the bound readers hold members to.
  std::vector<std::string> not_checked;
};

// What opening a container to read it checks (vesk::open, VESKReader::load),
// before any chunk is loaded, and what the full check below runs first: the
// meta.json numbers (check_meta_numbers); the cube's sizes from "shape" and
// "axes", each in 0..MAX_EXTENT; in "time" "values" one date for each frame,
// each read as a reader reads it; overlaps in 0..MAX_EXTENT; "chunk_grid"
// regular, and along each of its axes n chunks of `size` that make the
// cube's extent (the last chunk shorter, or longer by less than a chunk; an
// axis it leaves out is one chunk); each entry's bounds inside the cube and
// not empty; each "id" at most once, naming a cell of the grid whose extent
// the entry's bounds are (the last cell reaching the axis' end; an axis the
// entry does not bound is the whole axis, which must be its cell); a member
// named as writers name them ("chunks/t0000_y0000_x0001.veskc") naming its
// entry's id; for each chunk member present, from its head only (metadata
// and the mask section's header, the weights skipped): its model's
// "n_bands" equal to the cube's band count, the dates its frames are placed
// between (its train_time_range, else meta.json's "global_start" and
// "global_end") read as dates, its train_time_range's frame count that of
// its time bounds widened by "t_overlap" and, on a grid of several time
// segments, its dates those of the first and last of these frames, and a
// mask that fits the extent its bounds widened by the overlaps give. "bands" may
// hold fewer or more records than "shape" has bands (older library-road
// writers stored what they were given): a band past the records reads as a
// band without one, a record past the bands is unused. A damaged head is
// left to the chunk's loading; a head unread for a lack of memory, an I/O
// error or a fault of the reader is thrown as it is, never a pass. A
// ValueError naming the member and the key, starting "<file>: ".
void check_opening(const Container& container, const std::filesystem::path& file);

// Runs the checks of opening (the messages without the file in front), then
// loads every manifest entry's chunk with a CPU reader, its extent widened by
// the manifest's overlaps as a dataset reads it: weights with their exact
// count, mask, residual section, the recorded size equal to the member's.
// Chunk members the manifest does not name are split into their sections.
// Every other member (sidecars, entries the format does not define) is read
// through, streamed, for its length and checksum. Every member is held to
// the inflation bound a reader's read holds it to, the members no reader
// reads (foreign ones, chunk members the manifest does not name) together:
// one of these that this reader cannot read (encrypted, compressed by a
// method this build lacks, past the bound) is listed in `not_checked`; any
// other member that it cannot read is a fault. The first fault is thrown,
// its message naming the member ("overview.tif: CRC error"). The reader's
// progress lines go to standard output.
ContainerCheck check_container(const Container& container);

// The meta.json numbers that place or scale values (the six transform
// coefficients, each band's scale_factor and add_offset) must be finite:
// Infinity or NaN, which the JSON reader accepts as old writers wrote them,
// place no pixel and scale every value to nothing; a singular transform
// (a*e - b*d zero) maps no position back to a pixel. A band's valid_range may
// hold an infinite end, not NaN. A ValueError naming the key and its value.
// check_opening runs it first.
void check_meta_numbers(const Meta& meta);

}  // namespace vesk
