// What every object crossing between this SDK and the vendor's two libraries
// shares: its table of virtual operations laid out as Visual C++ x64 lays it
// out, whatever compiler builds either side.
//
// The vendor's libraries are built by Visual C++, whose table starts with one
// slot for the destructor, the "scalar deleting destructor": it takes `this`
// and a flags word (bit 0: free the memory after ending the object) and
// returns `this`. GCC and clang outside Windows-MSVC targets give a virtual
// destructor two slots instead, which would shift every later operation. So
// the classes in links/ declare no virtual destructor: slot 0 is the explicit
// operation DeletingDestructor, which has the Visual C++ slot's signature and
// calling convention on x64, and the C++ destructors are protected and not
// virtual, so that nothing deletes one of these objects through a base
// pointer. Visual C++ also groups virtual overloads of one name together, out
// of declaration order: no two virtual operations of these classes share a
// name. With both rules every compiler puts the operations in declaration
// order, one slot each.
#ifndef OLUN_LINKS_VENDOR_OBJECT_H
#define OLUN_LINKS_VENDOR_OBJECT_H

#include <stdint.h>

// Bit 0 of DeletingDestructor's flags: free the object once ended.
constexpr uint32_t kVendorFreeObject = 1;

// Ends and frees an object made by a vendor's factory, through its own slot
// 0, so that the library that allocated the memory also frees it.
template <typename T>
void DestroyVendorObject(T* object)
{
    if (object != nullptr) object->DeletingDestructor(kVendorFreeObject);
}

// Slot 0 of a class that implements a vendor interface (a stand-in): ends
// the object and frees it when the flags ask for it, as the Visual C++ slot
// does. T is the object's complete type.
template <typename T>
void* EndVendorObject(T* object, uint32_t flags)
{
    void* const self = object;
    if ((flags & kVendorFreeObject) != 0) {
        delete object;
    } else {
        object->~T();
    }
    return self;
}

#endif
