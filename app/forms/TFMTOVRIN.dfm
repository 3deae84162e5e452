object fmTOVRIN: TfmTOVRIN
  Left = 364
  Top = 254
  BorderStyle = bsDialog
  Caption = 'Pallumo'
  ClientHeight = 114
  ClientWidth = 116
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OldCreateOrder = False
  Position = poDesktopCenter
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object edSERIALNUM: TEdit
    Left = 8
    Top = 8
    Width = 97
    Height = 30
    TabStop = False
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -19
    Font.Name = 'Courier New'
    Font.Style = [fsBold]
    ParentFont = False
    ReadOnly = True
    TabOrder = 0
    Text = '00000000'
  end
  object Button1: TButton
    Left = 8
    Top = 48
    Width = 97
    Height = 25
    Caption = 'Aplicar'
    TabOrder = 1
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 8
    Top = 80
    Width = 97
    Height = 25
    Caption = 'Cancelar'
    TabOrder = 2
    OnClick = Button2Click
  end
end
