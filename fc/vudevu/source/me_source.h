// The sources of an extractor: a file read through a 2 MiB window, or a view
// of the locked input buffer that another thread fills.
#ifndef QV_FC_VUDEVU_ME_SOURCE_H_
#define QV_FC_VUDEVU_ME_SOURCE_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "vudevu_media_data.h"

namespace VudevU {

struct _ME_SOURCEPARA_ {
  const char* pFilePath;
  CMediaData* pData;
  uint32_t enFormatType;
};

class IMESource {
 public:
  virtual ~IMESource() = default;
  virtual int Open(const _ME_SOURCEPARA_* parameters) = 0;
  virtual int Close() = 0;
  // `length` holds, on entry, what the caller saw in its previous round.
  virtual int GetSourceData(unsigned char** data, uint32_t* length) = 0;
  virtual int SetUsedDataLen(uint32_t used, uint32_t need_more) = 0;
};

class CMEFileSource : public IMESource {
 public:
  static constexpr uint32_t kCapacity = 0x200000;

  ~CMEFileSource() override { Close(); }
  int Open(const _ME_SOURCEPARA_* parameters) override;
  int Close() override;
  int GetSourceData(unsigned char** data, uint32_t* length) override;
  int SetUsedDataLen(uint32_t used, uint32_t need_more) override;

 private:
  bool ReadsItself() const { return format_ == 5 || format_ == 7; }
  int Refill();

  uint32_t format_ = 0;
  unsigned char* buffer_ = nullptr;
  FILE* file_ = nullptr;
  int64_t file_size_ = 0;
  uint32_t read_ = 0;
  uint32_t end_ = 0;
  uint32_t eof_ = 0;
  uint32_t refill_ = 1;
};

class CMEStreamSource : public IMESource {
 public:
  int Open(const _ME_SOURCEPARA_* parameters) override;
  int Close() override { return 0; }
  int GetSourceData(unsigned char** data, uint32_t* length) override;
  int SetUsedDataLen(uint32_t used, uint32_t need_more) override;

 private:
  CMediaData* data_ = nullptr;
  uint32_t format_ = 0;
};

class CMESource {
 public:
  int SetFileSource(const char* path, uint32_t format);
  int SetDataSource(CMediaData* data, uint32_t format);
  int GetSourceData(unsigned char** data, uint32_t* length);
  int SetUsedDataLen(uint32_t used, uint32_t need_more);
  void Release() { source_.reset(); }

 private:
  std::unique_ptr<IMESource> source_;
};

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_ME_SOURCE_H_
