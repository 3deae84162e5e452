object fmLARGE: TfmLARGE
  Left = 10
  Top = 20
  BorderStyle = bsDialog
  Caption = 'Sample '#231'a'
  ClientHeight = 114
  ClientWidth = 116
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -22
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OldCreateOrder = False
  Position = poDesktopCenter
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object edText: TEdit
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
  object btLast: TButton
    Left = 8
    Top = 80
    Width = 97
    Height = 25
    Caption = 'Last'
    TabOrder = 2
    OnClick = LastClick
  end
  object btFirst: TButton
    Left = 8
    Top = 48
    Width = 97
    Height = 25
    Caption = 'First'
    TabOrder = 1
  end
  object Probe1: TProbe
    Left = 40
    Top = 8
  end
end
