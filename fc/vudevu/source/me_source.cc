/*
 * Feeds a demultiplexer from a file or a shared media buffer through one interface. The caller
 * alternates GetSourceData, which hands out a pointer to the unread bytes, with SetUsedDataLen,
 * which reports how many were consumed and whether more are needed. For a file, that report sets
 * the flag that makes the next GetSourceData slide the window and read on. For a stream, the two
 * calls lock and unlock the shared data. File formats 5 and 7 bypass the window: their path is not
 * opened here and their calls return MX_OK without touching the outputs.
 */
#include "me_source.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "vudevu_result.h"

namespace VudevU {

int CMEFileSource::Open(const _ME_SOURCEPARA_* parameters) {
  if (!parameters || !parameters->pFilePath) return MX_E_PARAMETER;
  // Close also zeroes the format, so the new one has to be stored after it; ReadsItself depends on
  // that value.
  Close();
  format_ = parameters->enFormatType;
  if (ReadsItself()) return MX_OK;
  file_ = fopen(parameters->pFilePath, "rb");
  if (!file_) return MX_E_NODATA;
  if (fseeko(file_, 0, SEEK_END) != 0 || (file_size_ = ftello(file_)) < 1 ||
      fseeko(file_, 0, SEEK_SET) != 0) {
    Close();
    return MX_E_NODATA;
  }
  // aligned_alloc needs a size that is a multiple of the alignment; a new kCapacity must stay
  // divisible by 64.
  buffer_ = static_cast<unsigned char*>(aligned_alloc(64, kCapacity));
  if (!buffer_) {
    Close();
    return MX_E_MEMORY;
  }
  format_ = parameters->enFormatType;
  return MX_OK;
}

int CMEFileSource::Close() {
  free(buffer_);
  buffer_ = nullptr;
  if (file_) fclose(file_);
  file_ = nullptr;
  format_ = 0;
  file_size_ = 0;
  read_ = end_ = eof_ = 0;
  refill_ = 1;
  return MX_OK;
}

int CMEFileSource::Refill() {
  if (ReadsItself()) return MX_OK;
  if (!buffer_ || !file_) return MX_E_OUTPUT;
  if (read_ > end_ || end_ > kCapacity) return MX_E_FAIL;
  uint32_t unread = end_ - read_;
  // The unread bytes move to the front to free room behind them. Source and target can overlap,
  // hence memmove, and pointers handed out earlier no longer match their data.
  memmove(buffer_, buffer_ + read_, unread);
  read_ = 0;
  end_ = unread;
  size_t got = fread(buffer_ + unread, 1, kCapacity - unread, file_);
  if (got == 0) {
    eof_ = 1;
    return MX_E_NODATA;
  }
  end_ += static_cast<uint32_t>(got);
  eof_ = 0;
  refill_ = 0;
  return MX_OK;
}

int CMEFileSource::GetSourceData(unsigned char** data, uint32_t* length) {
  if (!data || !length) return MX_E_PARAMETER;
  if (ReadsItself()) return MX_OK;
  if (!buffer_) return MX_E_OUTPUT;
  if (!eof_ && refill_) {
    int result = Refill();
    if (result != MX_OK) {
      // Drops the unread tail. With 100 bytes left and nothing more to read, Refill leaves read_ 0
      // and end_ 100; end_ then becomes 0, so later calls report MX_E_NODATA too.
      end_ = read_;
      *data = nullptr;
      *length = 0;
      return result;
    }
  }
  if (eof_ && read_ >= end_) {
    *data = nullptr;
    *length = 0;
    return MX_E_NODATA;
  }
  *data = buffer_ + read_;
  *length = end_ - read_;
  return MX_OK;
}

int CMEFileSource::SetUsedDataLen(uint32_t used, uint32_t need_more) {
  if (ReadsItself()) return MX_OK;
  if (!buffer_) return MX_E_OUTPUT;
  if (used == 0 && eof_) {
    // The demultiplexer cannot use the tail of the file: it is dropped.
    read_ = end_;
    return MX_OK;
  }
  // The sum is taken in 64 bits because read_ 16 plus used 0xFFFFFFFF would wrap to 15 in 32 bits
  // and pass the check.
  if (static_cast<uint64_t>(read_) + used > end_) return MX_E_FAIL;
  read_ += used;
  // An emptied window forces a refill even when the caller did not ask for one.
  refill_ = read_ == end_ ? 1 : need_more;
  return MX_OK;
}

int CMEStreamSource::Open(const _ME_SOURCEPARA_* parameters) {
  if (!parameters || !parameters->pData) return MX_E_PARAMETER;
  data_ = parameters->pData;
  format_ = parameters->enFormatType;
  return MX_OK;
}

int CMEStreamSource::GetSourceData(unsigned char** data, uint32_t* length) {
  if (!data || !length) return MX_E_PARAMETER;
  if (!data_) return MX_E_OUTPUT;
  // The length is read before LockBuf's result overwrites it. If the caller last saw 188 bytes and
  // 188 are still there, the answer is MX_E_NEEDMORE; 376 gives MX_OK.
  uint32_t previous = *length;
  unsigned char* region = nullptr;
  unsigned region_length = 0;
  int result = data_->LockBuf(&region, &region_length);
  if (result != MX_OK) return result;
  *data = region;
  *length = region_length;
  if (!region) return MX_E_NEEDMORE;
  // Nothing new since the demultiplexer last asked for more.
  if (region_length == 0 || region_length == previous) return MX_E_NEEDMORE;
  return MX_OK;
}

// need_more 0: the demultiplexer completed a frame with this call.
int CMEStreamSource::SetUsedDataLen(uint32_t used, uint32_t need_more) {
  if (!data_) return MX_E_OUTPUT;
  return need_more == 0 ? data_->UnlockBufAfterFrame(used) : data_->UnlockBuf(used);
}

int CMESource::SetFileSource(const char* path, uint32_t format) {
  if (!path) return MX_E_PARAMETER;
  // reset destroys the former source even when the allocation fails, so after MX_E_MEMORY there is
  // no source and the forwarding calls return MX_E_OUTPUT.
  source_.reset(new (std::nothrow) CMEFileSource());
  if (!source_) return MX_E_MEMORY;
  _ME_SOURCEPARA_ parameters{path, nullptr, format};
  return source_->Open(&parameters);
}

int CMESource::SetDataSource(CMediaData* data, uint32_t format) {
  if (!data) return MX_E_PARAMETER;
  source_.reset(new (std::nothrow) CMEStreamSource());
  if (!source_) return MX_E_MEMORY;
  _ME_SOURCEPARA_ parameters{nullptr, data, format};
  return source_->Open(&parameters);
}

int CMESource::GetSourceData(unsigned char** data, uint32_t* length) {
  return source_ ? source_->GetSourceData(data, length) : MX_E_OUTPUT;
}

int CMESource::SetUsedDataLen(uint32_t used, uint32_t need_more) {
  return source_ ? source_->SetUsedDataLen(used, need_more) : MX_E_OUTPUT;
}

}  // namespace VudevU
