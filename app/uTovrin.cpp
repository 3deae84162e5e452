#include "uTovrin.h"

#include "SysUtils.h"
#include "Windows.h"

#include <exception>
#include <vector>

TfmTOVRIN* fmTOVRIN = nullptr;

namespace {

const std::vector<TFieldInfo<TfmTOVRIN>>& Fields()
{
    static const std::vector<TFieldInfo<TfmTOVRIN>> fields = {
        Field("edSERIALNUM", &TfmTOVRIN::edSERIALNUM),
        Field("Button1", &TfmTOVRIN::Button1),
        Field("Button2", &TfmTOVRIN::Button2),
    };
    return fields;
}

const std::vector<TMethodInfo<TfmTOVRIN>>& Methods()
{
    static const std::vector<TMethodInfo<TfmTOVRIN>> methods = {
        {"Button2Click", &TfmTOVRIN::Button2Click},
        {"Button1Click", &TfmTOVRIN::Button1Click},
        {"FormCreate", &TfmTOVRIN::FormCreate},
    };
    return methods;
}

}  // namespace

TfmTOVRIN::TfmTOVRIN(TComponent* AOwner) : TForm(AOwner) {}

void TfmTOVRIN::BindField(const std::string& name, TComponent* component)
{
    BindPublishedField(*this, Fields(), name, component);
}

TNotifyEvent TfmTOVRIN::FindMethod(const std::string& name)
{
    return FindPublishedMethod(*this, Methods(), name);
}

void TfmTOVRIN::Button2Click(TObject* /*Sender*/)
{
    Close();
}

void TfmTOVRIN::Button1Click(TObject* /*Sender*/)
{
}

void TfmTOVRIN::FormCreate(TObject* /*Sender*/)
{
    edSERIALNUM->SetText(GetVolumeSerial("C"));
}

std::string TfmTOVRIN::GetVolumeSerial(const std::string& Drive)
{
    try {
        const std::string root = Drive + ":\\";
        char volumeName[12];
        DWORD serial = 0;
        DWORD maximumComponentLength = 0;
        DWORD fileSystemFlags = 0;
        if (GetVolumeInformationA(root.c_str(), volumeName, sizeof volumeName, &serial,
                                  &maximumComponentLength, &fileSystemFlags, nullptr, 0) == 0)
            return "";
        return IntToHex(serial, 8);
    } catch (const std::exception&) {
        return "";  // a text could not be formed
    }
}
