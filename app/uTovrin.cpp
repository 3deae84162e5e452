#include "uTovrin.h"

#include "SysUtils.h"
#include "Windows.h"

#include <exception>
#include <vector>

TfmTOVRIN* fmTOVRIN = nullptr;

namespace {

const char* const kMessageCaption = "Pallumo";
const char* const kSuccessText =
    "    As leitoras gravadas na base de dados c:\\pallumo\\pallumo.fdb \r\n"
    "agora foram atribuidas a este computador";
const char* const kFailureText = "Erro ao realizar o procedimento!";
// The reason an apply fails when no serial text was read; not shown.
const char* const kNoSerialText = "No volume serial text to write";

// The layout names the database components' classes; the form's module
// makes them known to the reader, as it does for the classes of its fields.
const bool kDatabaseClassesRegistered = (RegisterIBXClasses(), true);

const std::vector<TFieldInfo<TfmTOVRIN>>& Fields()
{
    static const std::vector<TFieldInfo<TfmTOVRIN>> fields = {
        Field("edSERIALNUM", &TfmTOVRIN::edSERIALNUM),
        Field("Button1", &TfmTOVRIN::Button1),
        Field("Button2", &TfmTOVRIN::Button2),
        Field("IBDatabase1", &TfmTOVRIN::IBDatabase1),
        Field("IBQuery1", &TfmTOVRIN::IBQuery1),
        Field("IBTransaction1", &TfmTOVRIN::IBTransaction1),
        Field("IBQuery2", &TfmTOVRIN::IBQuery2),
        Field("IBQuery3", &TfmTOVRIN::IBQuery3),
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

// Writes the shown serial text into SERIALNUM of every row of the three
// device tables, in one transaction. An empty text (no serial could be read)
// is never written: it fails like any other step. A failure to start the
// transaction, or of the rollback after a failed attempt, is left to the
// default error display and keeps the window open.
void TfmTOVRIN::Button1Click(TObject* /*Sender*/)
{
    if (!IBTransaction1->InTransaction())
        IBTransaction1->StartTransaction();
    try {
        if (edSERIALNUM->Text().empty())
            throw Exception(kNoSerialText);
        IBQuery1->ParamByName("P00").SetAsString(edSERIALNUM->Text());
        IBQuery1->ExecSQL();
        IBQuery2->ParamByName("P00").SetAsString(edSERIALNUM->Text());
        IBQuery2->ExecSQL();
        IBQuery3->ParamByName("P00").SetAsString(edSERIALNUM->Text());
        IBQuery3->ExecSQL();
        IBTransaction1->CommitRetaining();
        MessageBoxA(nullptr, kSuccessText, kMessageCaption, MB_OK | MB_ICONINFORMATION);
    } catch (...) {
        MessageBoxA(nullptr, kFailureText, kMessageCaption, MB_OK | MB_ICONERROR);
        IBTransaction1->RollbackRetaining();
    }
    Close();
}

void TfmTOVRIN::FormCreate(TObject* /*Sender*/)
{
    edSERIALNUM->SetText(GetVolumeSerial("C"));
}

std::string TfmTOVRIN::GetVolumeSerial(const std::string& Drive)
{
    try {
        const std::string root = Drive + ":\\";
        // Room for any label, so that the serial never depends on its length.
        char volumeName[MAX_PATH + 1];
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
