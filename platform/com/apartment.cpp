// Apartments as bookkeeping: CoInitialize, CoInitializeEx, CoUninitialize
// and CoInitializeSecurity. There is no marshalling, so an apartment only
// decides what these calls answer.
#include <atomic>
#include <mutex>

#include "platform/com/com.h"
#include "platform/com/runtime.h"

namespace {

constexpr DWORD kKnownCoInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

// Threads that are members of the multithreaded apartment right now.
std::atomic<long> mtaMembers{0};

struct ThreadApartment {
  ULONG count = 0;
  bool multithreaded = false;

  // A thread that ends without balancing its calls leaves its apartment.
  ~ThreadApartment() {
    if (count > 0 && multithreaded) --mtaMembers;
  }
};

thread_local ThreadApartment apartment;

struct SecuritySettings {
  std::mutex mutex;
  bool initialized = false;
  DWORD authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
  DWORD impLevel = RPC_C_IMP_LEVEL_DEFAULT;
  DWORD capabilities = EOAC_NONE;
};

SecuritySettings& security() {
  static SecuritySettings settings;
  return settings;
}

}  // namespace

namespace kxcom {

bool apartmentReady() { return apartment.count > 0 || mtaMembers.load() > 0; }

bool securityInitialized() {
  std::lock_guard<std::mutex> lock(security().mutex);
  return security().initialized;
}

DWORD securityAuthnLevel() {
  std::lock_guard<std::mutex> lock(security().mutex);
  return security().authnLevel;
}

DWORD securityImpLevel() {
  std::lock_guard<std::mutex> lock(security().mutex);
  return security().impLevel;
}

DWORD securityCapabilities() {
  std::lock_guard<std::mutex> lock(security().mutex);
  return security().capabilities;
}

void resetSecurityForTests() {
  std::lock_guard<std::mutex> lock(security().mutex);
  security().initialized = false;
  security().authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
  security().impLevel = RPC_C_IMP_LEVEL_DEFAULT;
  security().capabilities = EOAC_NONE;
}

}  // namespace kxcom

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved || (dwCoInit & ~kKnownCoInitFlags) != 0) return E_INVALIDARG;
  const bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
  if (apartment.count > 0) {
    // A change of mode is refused and not counted: the caller must not
    // balance it with CoUninitialize.
    if (apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.count = 1;
  apartment.multithreaded = multithreaded;
  if (multithreaded) ++mtaMembers;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (apartment.count == 0) return;
  if (--apartment.count == 0 && apartment.multithreaded) --mtaMembers;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD dwAuthnLevel,
                             DWORD dwImpLevel, void*, DWORD dwCapabilities, void*) {
  if (!kxcom::apartmentReady()) return CO_E_NOTINITIALIZED;
  std::lock_guard<std::mutex> lock(security().mutex);
  if (security().initialized) return RPC_E_TOO_LATE;
  security().initialized = true;
  security().authnLevel = dwAuthnLevel;
  security().impLevel = dwImpLevel;
  security().capabilities = dwCapabilities;
  return S_OK;
}
