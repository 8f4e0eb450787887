// Non-owning view of a contiguous array: pointer and element count.
#ifndef QV_NETEQ_RTC_BASE_ARRAY_VIEW_H_
#define QV_NETEQ_RTC_BASE_ARRAY_VIEW_H_

#include <span>

namespace qvrtc_rtc {

template <typename T>
using ArrayView = std::span<T>;

}  // namespace qvrtc_rtc

#endif  // QV_NETEQ_RTC_BASE_ARRAY_VIEW_H_
