/*
 * Implements a COM object that answers only to IUnknown, deletes itself when its count reaches
 * zero, and holds the module's object count up for its whole life.
 */
#include "viewer/VexiloPropPage.h"

#include "viewer/VexiloIds.h"
#include "viewer/VexiloModule.h"

CVexiloPropPage::CVexiloPropPage() { VexiloObjectCreated(); }

CVexiloPropPage::~CVexiloPropPage() { VexiloObjectDestroyed(); }

HRESULT CVexiloPropPage::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid != IID_IUnknown) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

ULONG CVexiloPropPage::AddRef() { return ++m_refs; }

ULONG CVexiloPropPage::Release() {
  // The new count is kept in a local because m_refs no longer exists after the delete.
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

int CVexiloPropPage::DialogId() const { return IDD_PROPPAGE_VEXILO; }

const wchar_t* CVexiloPropPage::Caption() const { return VexiloLoadString(IDS_VEXILO_PPG_CAPTION); }
