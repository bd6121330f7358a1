// The numbers of an approval (NSU, authorisation code and the confirmation
// number), drawn from one generator with a fixed seed: every fresh start of
// the manager gives the same sequence, on every platform.
#ifndef GP_GENERATOR_H_
#define GP_GENERATOR_H_

#include <cstdint>
#include <functional>
#include <random>
#include <string>

// The generated numbers of an approval, as written.
struct Approval {
  std::string nsu;  // "39563" and 9 digits
  std::string aut;  // "R" and 5 digits
  std::string n;    // 900 to 10898
};

// The process's generator: fixed seed, never re-seeded (mt19937_64's output is
// fixed by the standard; the reduction to a range is our own for the same
// reason).
std::mt19937_64 newApprovalGenerator();

// 64 random bits a call, each value as likely as any other: the generator's
// draws, or in tests chosen ones.
using Draw = std::function<std::uint64_t()>;

// Draws nsu, aut and n, in that order.
Approval drawApproval(std::mt19937_64* generator);
Approval drawApproval(const Draw& draw);

// Goes past `count` approvals: the generator is left as `count` calls of
// drawApproval() leave it, without writing their numbers.
void skipApprovals(std::mt19937_64* generator, std::uint64_t count);

// A uniformly drawn integer in [0, n), n > 0.
std::uint64_t uniformBelow(const Draw& draw, std::uint64_t n);

// `value` in decimal, zero-padded to `width` digits.
std::string zeroPadded(std::uint64_t value, int width);

#endif  // GP_GENERATOR_H_
