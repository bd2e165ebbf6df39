// CVexiloPropPage: the control's property page. It has no fields: dialog
// template 200 without controls, caption string 200.
#pragma once
#include <atomic>

#include "platform/Com.h"

class CVexiloPropPage final : public IUnknown {
 public:
  CVexiloPropPage();
  ~CVexiloPropPage();
  CVexiloPropPage(const CVexiloPropPage&) = delete;
  CVexiloPropPage& operator=(const CVexiloPropPage&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  int DialogId() const;
  const wchar_t* Caption() const;

 private:
  std::atomic<ULONG> m_refs{1};
};
